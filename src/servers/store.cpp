/*
 * Reads the servers table and turns its rows into Server values, and those into JSON. A single
 * tuple of fields drives both directions: server_from_row fills the members that name a column,
 * and to_json writes the members under their JSON keys. The two queries share server_from_row, so
 * a new column needs its entry in the tuple.
 */
#include "servers/store.hpp"

#include "core/error.hpp"
#include "core/record.hpp"

namespace th {

namespace {
// The flags say whether a secret is stored; they have no column.
const auto kServerFields = std::make_tuple(
    record::field("id", "id", &Server::id), record::field("name", "name", &Server::name),
    record::field("host", "host", &Server::host), record::field("port", "port", &Server::port),
    record::field("username", "username", &Server::username),
    record::field("authType", "auth_type", &Server::auth_type),
    record::field("keyPath", "key_path", &Server::key_path), record::field("useSudo", "use_sudo", &Server::use_sudo),
    record::field("hostFingerprint", "host_fingerprint", &Server::host_fingerprint),
    record::field("kind", "kind", &Server::kind), record::field("tags", "tags", &Server::tags),
    record::field("color", "color", &Server::color), record::field("notes", "notes", &Server::notes),
    record::field("defaultPath", "default_path", &Server::default_path),
    record::field("createdAt", "created_at", &Server::created_at),
    record::field("hasPassword", nullptr, &Server::has_password),
    record::field("hasPassphrase", nullptr, &Server::has_passphrase),
    record::field("hasSudoPassword", nullptr, &Server::has_sudo_password));
}  // namespace

Json Server::to_json() const {
    return record::to_json(*this, kServerFields);
}

Server server_from_row(SQLite::Statement& q) {
    return record::from_row<Server>(q, kServerFields);
}

// The not-found error is no SQLite::Exception, so it passes the handler below unchanged and does
// not become a database error.
Server get_server(SQLite::Database& db, const std::string& id) {
    try {
        SQLite::Statement q(db, "SELECT * FROM servers WHERE id=?1");
        q.bind(1, id);
        if (!q.executeStep()) throw error_msg("server not found");
        return server_from_row(q);
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

// An empty table gives an empty vector. A failure part way through drops the rows already read, so
// the caller gets the whole list or an AppError.
std::vector<Server> list_servers(SQLite::Database& db) {
    try {
        std::vector<Server> out;
        SQLite::Statement q(db, "SELECT * FROM servers ORDER BY name COLLATE NOCASE");
        while (q.executeStep()) out.push_back(server_from_row(q));
        return out;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th
