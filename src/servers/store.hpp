#pragma once
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace th {

// One row of the servers table. The secrets live in the credential store; the three flags only say
// whether each is stored and are false for a record read from a row.
struct Server {
    std::string id;
    std::string name;
    std::string host;
    uint16_t port = 22;
    std::string username;
    std::string auth_type;
    std::string key_path;
    bool use_sudo = false;
    std::string host_fingerprint;
    std::string kind;
    std::vector<std::string> tags;
    std::string color;
    std::string notes;
    std::string default_path;
    std::string created_at;
    bool has_password = false;
    bool has_passphrase = false;
    bool has_sudo_password = false;

    Json to_json() const;  // the eighteen keys in field order
};

// Maps a row of "SELECT * FROM servers". Throws AppError Db for a column of another type.
Server server_from_row(SQLite::Statement& q);
// Under the caller's lock. Throws AppError Db; an unknown id is error_msg("server not found").
Server get_server(SQLite::Database& db, const std::string& id);
// Every server, names compared without regard to ASCII case. Throws AppError Db.
std::vector<Server> list_servers(SQLite::Database& db);

}  // namespace th

namespace th::servers {

// Runs fn on the database under its lock; a SQLite failure becomes AppError Db.
template <class F>
auto db_run(AppState& st, F&& fn) {
    auto db = st.db.lock();
    try {
        return fn(*db);
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th::servers
