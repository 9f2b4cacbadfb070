#include "servers/store.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"

namespace th {

Json Server::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["host"] = host;
    j["port"] = port;
    j["username"] = username;
    j["authType"] = auth_type;
    j["keyPath"] = key_path;
    j["useSudo"] = use_sudo;
    j["hostFingerprint"] = host_fingerprint;
    j["kind"] = kind;
    j["tags"] = tags;
    j["color"] = color;
    j["notes"] = notes;
    j["defaultPath"] = default_path;
    j["createdAt"] = created_at;
    j["hasPassword"] = has_password;
    j["hasPassphrase"] = has_passphrase;
    j["hasSudoPassword"] = has_sudo_password;
    return j;
}

Server server_from_row(SQLite::Statement& q) {
    Server s;
    s.id = col_text(q, "id");
    s.name = col_text(q, "name");
    s.host = col_text(q, "host");
    int64_t port = col_int(q, "port");
    if (port < 0 || port > 65535)
        throw AppError::db(fmt::format("port {} out of range for column port", port));
    s.port = static_cast<uint16_t>(port);
    s.username = col_text(q, "username");
    s.auth_type = col_text(q, "auth_type");
    s.key_path = col_text(q, "key_path");
    s.use_sudo = col_int(q, "use_sudo") != 0;
    s.host_fingerprint = col_text(q, "host_fingerprint");
    s.kind = col_text(q, "kind");
    s.tags = parse_string_list(col_text(q, "tags"));
    s.color = col_text(q, "color");
    s.notes = col_text(q, "notes");
    s.default_path = col_text(q, "default_path");
    s.created_at = col_text(q, "created_at");
    return s;
}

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
