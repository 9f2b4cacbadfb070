/*
 * Carries a server from the caller's JSON to its database row and adds the secret flags to a
 * loaded record. read_server_input checks types, check_server_input checks the values, and
 * upsert_server writes the row. Each is a separate call: upsert_server does not validate, so the
 * check has to come before it. Secrets are parsed into the input but never written to the row;
 * with_secret_flags reports only whether the credential store holds them.
 */
#include "servers/records.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/record_json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "projects/services.hpp"
#include "servers/session_cache.hpp"

namespace th::servers {

namespace {

std::string opt_text(const Json& j, const char* key) {
    return record::opt_string(j, key).value_or("");
}

// A missing field counts as false, but a present one must be a real boolean: 1 or "true" throws
// instead of being converted.
bool opt_bool(const Json& j, const char* key) {
    const Json* v = record::optional_field(j, key);
    if (!v) return false;
    if (!v->is_boolean()) throw std::runtime_error(invalid_type_reason(*v, "a boolean"));
    return v->get<bool>();
}

}  // namespace

ServerInput read_server_input(const Json& j) {
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct ServerInput"));
    ServerInput in;
    in.id = record::opt_string(j, "id");
    in.name = record::req_string(j, "name");
    in.host = record::req_string(j, "host");
    // The upper bound of 65535 is what lets the cast to uint16_t keep the value.
    in.port = static_cast<uint16_t>(record::req_unsigned(j, "port", 65535, "u16"));
    in.username = record::req_string(j, "username");
    in.auth_type = record::req_string(j, "authType");
    in.key_path = opt_text(j, "keyPath");
    in.use_sudo = opt_bool(j, "useSudo");
    in.kind = opt_text(j, "kind");
    if (const Json* t = record::optional_field(j, "tags")) in.tags = record::string_list(*t);
    in.color = opt_text(j, "color");
    in.notes = opt_text(j, "notes");
    in.default_path = opt_text(j, "defaultPath");
    in.password = record::opt_string(j, "password");
    in.passphrase = record::opt_string(j, "passphrase");
    in.sudo_password = record::opt_string(j, "sudoPassword");
    return in;
}

// Only judges the input and changes nothing. A host of nothing but spaces is reported as missing,
// while "my host" is reported as invalid.
void check_server_input(const ServerInput& in) {
    if (trim_unicode(in.host).empty() || trim_unicode(in.username).empty()) throw error_msg("HOST_USER_REQUIRED");
    if (contains_unicode_space(in.host) || contains_unicode_space(in.username)) throw error_msg("INVALID_HOST");
    // The default path reaches programs on the server as a folder (the log file search among them);
    // one beginning with "-" would be read there as an option.
    if (!in.default_path.empty() && in.default_path[0] == '-') throw error_msg("invalid default path");
    // The key file is read at every connect: a relative path would be read against whatever folder the
    // program was started in. "~" stands for the home folder.
    if (!in.key_path.empty() && in.key_path[0] != '~') projects::check_full_path(in.key_path);
    // Also covers paths that begin with "~", which skip the full-path check above.
    projects::check_path_text(in.key_path);
}

// A given id that already has a row updates it, and one without a row is inserted under that id;
// no id gets a new UUID. In the conflict branch "servers.host" and "servers.port" still mean the
// stored values, so moving from port 22 to 2222 clears the pinned fingerprint, while a rename
// keeps it. created_at (?14) is used by the insert alone.
std::string upsert_server(SQLite::Database& db, const ServerInput& in) {
    std::string id = in.id ? *in.id : new_uuid();
    try {
        SQLite::Statement q(
            db,
            "INSERT INTO servers (id,name,host,port,username,auth_type,key_path,use_sudo,kind,tags,color,notes,default_path,created_at)\n"
            "           VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)\n"
            "           ON CONFLICT(id) DO UPDATE SET name=?2, host=?3, port=?4, username=?5, auth_type=?6, key_path=?7,\n"
            "             use_sudo=?8, kind=?9, tags=?10, color=?11, notes=?12, default_path=?13,\n"
            "             host_fingerprint = CASE WHEN servers.host<>?3 OR servers.port<>?4 THEN '' ELSE servers.host_fingerprint END");
        q.bind(1, id);
        q.bind(2, in.name);
        q.bind(3, std::string(trim_unicode(in.host)));
        q.bind(4, static_cast<int64_t>(in.port));
        q.bind(5, std::string(trim_unicode(in.username)));
        q.bind(6, in.auth_type);
        q.bind(7, in.key_path);
        q.bind(8, in.use_sudo ? 1 : 0);
        q.bind(9, in.kind.empty() ? std::string("vps") : in.kind);
        // The whole tag list is stored as JSON text in one column.
        q.bind(10, record::list_json(in.tags).dump());
        q.bind(11, in.color);
        q.bind(12, in.notes);
        q.bind(13, in.default_path);
        q.bind(14, now_rfc3339());
        q.exec();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    return id;
}

// Secrets are looked up by the record's id, so s.id must be set first. Each lookup catches its own
// AppError, so one failed read does not stop the other two.
Server with_secret_flags(const platform::CredentialStore& creds, Server s) {
    auto has = [&](const char* kind) {
        try {
            return creds.get_secret(secret_account(s.id, kind)).has_value();
        } catch (const AppError&) {
            return false;
        }
    };
    s.has_password = has("password");
    s.has_passphrase = has("passphrase");
    s.has_sudo_password = has("sudo");
    return s;
}

}  // namespace th::servers
