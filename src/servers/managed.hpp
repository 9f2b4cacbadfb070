#pragma once
// Managed services: units, containers, pm2 processes or custom command lines that the user (or the
// project service detection) saved under a name for a server.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "servers/remote_services.hpp"

namespace th {
struct AppState;
}

namespace th::servers {

class SessionCache;

struct ManagedService {
    std::string id;
    std::string server_id;
    std::optional<std::string> project_id;
    std::string name;
    std::string kind;  // "systemd", "docker", "pm2" or "custom"; any text is stored
    std::string target;
    std::string start_cmd;
    std::string stop_cmd;
    std::string restart_cmd;
    std::string status_cmd;
    std::string logs_cmd;
    std::string log_file;

    Json to_json() const;  // the twelve keys in field order
};

// The `service` argument of the save command. Throws std::runtime_error with the reader's wording.
ManagedService read_managed_service(const Json& j);

// Maps a row of a query that selects every column of services. Throws AppError Db.
ManagedService service_from_row(SQLite::Statement& q);
// Binds `param` to ?1, runs the query and maps every row in its order. Throws AppError Db.
std::vector<ManagedService> query_services(SQLite::Statement& q, const std::string& param);
// Inserts, or updates every column but server_id of the row with that id; an empty id gets a new
// UUID. Returns the stored id. Under the caller's database lock. Throws AppError Db.
std::string upsert_service(SQLite::Database& db, const ManagedService& s);

Json managed_list(AppState& st, const std::string& server_id);
Json managed_save(AppState& st, const ManagedService& s);
Json managed_delete(AppState& st, const std::string& id);
Json managed_action(AppState& st, SessionCache& sv, const std::string& id, const std::string& action,
                    const ServiceLimits& limits = {});

}  // namespace th::servers
