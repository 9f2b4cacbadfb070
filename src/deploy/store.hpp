#pragma once
#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {

// One row of the deploys table: the outcome of one deploy run.
struct DeployRecord {
    std::string id;
    std::string project_id;
    std::string server_id;
    std::string ts;
    std::string status;   // "success" or "failed"
    std::string summary;  // the counts, or the error text of a failed run
    std::string log;

    Json to_json() const;  // keys id, projectId, serverId, ts, status, summary, log
};

// The 100 newest runs, of one project or of all. Under the caller's lock; throws AppError Db.
std::vector<DeployRecord> list_deploys(SQLite::Database& db, const std::optional<std::string>& project_id);

}  // namespace th
