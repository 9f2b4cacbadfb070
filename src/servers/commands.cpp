/*
 * Carries out the server commands and binds them, with the log, service, file, sync and terminal
 * commands, to their names in the command registry. A handler made in register_commands reads its
 * arguments, then calls a function whose result becomes the Json reply. Database work goes through
 * db_run and keyring work through st.exec.blocking. Order keeps a record and its secrets in step:
 * saving writes the row first, because the secrets are filed under its id, while deleting clears
 * the secrets first. Both also drop the server's live connection through the shared SessionCache.
 */
#include "servers/services.hpp"

#include <fmt/format.h>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "servers/exec.hpp"
#include "servers/probe.hpp"
#include "servers/session_cache.hpp"
#include "servers/terminals.hpp"

namespace th::servers {

namespace {

// The kinds that secret_account combines with a server id. They must match the words server_save
// stores under: a kind used there but absent here would stay in the keyring after server_delete.
constexpr const char* kSecretKinds[] = {"password", "passphrase", "sudo"};

}  // namespace

// Reads the rows first and asks the keyring afterwards in a blocking step, so the keyring is not
// consulted inside the database callback. An empty table gives an empty array.
Json servers_list(AppState& st, SessionCache& sv) {
    std::vector<Server> list = db_run(st, [](SQLite::Database& db) { return list_servers(db); });
    return st.exec.blocking([&] {
        Json out = Json::array();
        for (auto& s : list) out.push_back(with_secret_flags(sv.credentials(), std::move(s)).to_json());
        return out;
    });
}

// The check comes before the first write, so input that it refuses by throwing leaves both the row
// and the keyring as they were. From the upsert on, the row stays even when a secret cannot be
// stored.
Json server_save(AppState& st, SessionCache& sv, const ServerInput& input) {
    check_server_input(input);
    std::string id = db_run(st, [&](SQLite::Database& db) { return upsert_server(db, input); });
    // Holds a keyring failure until the connection has been dropped. Letting it leave the function
    // at once would skip the disconnect, and the caller would not learn the id of the row just
    // written.
    std::optional<AppError> refused;
    try {
        st.exec.blocking([&] {
            const auto& creds = sv.credentials();
            // The secrets are stored one after another with no undo: when the passphrase throws,
            // the password has already been handled and the sudo password is not attempted.
            creds.store_secret(secret_account(id, "password"), input.password);
            creds.store_secret(secret_account(id, "passphrase"), input.passphrase);
            creds.store_secret(secret_account(id, "sudo"), input.sudo_password);
        });
    } catch (const AppError& e) {
        refused = e;
    }
    // The row may now name another account, host or port than the connection made before it: whatever
    // became of the secrets, nothing goes on using that connection or its terminals.
    sv.disconnect_server(id);
    if (refused) {
        // The stored row has not been read back on this path, so the entry trims the user and host
        // of the input itself.
        log_activity(st, "warning", "servers", fmt::format("Server saved without its secrets: {}", input.name),
                     fmt::format("{}@{}: {}", trim_unicode(input.username), trim_unicode(input.host),
                                 refused->display()));
        // The row stays; the page must learn its id, or saving again would add a second server.
        throw error_code(codes::SAVED_WITHOUT_SECRET, id + "::" + refused->display());
    }
    // Reads the row back so that the log entry and the reply show what was stored, not the input
    // as it was typed.
    Server saved = db_run(st, [&](SQLite::Database& db) { return get_server(db, id); });
    log_activity(st, "success", "servers", fmt::format("Server saved: {}", saved.name),
                 fmt::format("{}@{}", saved.username, saved.host));
    return st.exec.blocking([&] { return with_secret_flags(sv.credentials(), saved).to_json(); });
}

// Disconnects first, so the server's live session is gone before its secrets and record are. An
// exception from the keyring step leaves before db_run, which is what keeps the record for another
// attempt.
Json server_delete(AppState& st, SessionCache& sv, const std::string& id) {
    sv.disconnect_server(id);
    // The secrets go before the record: a keyring that is there but fails (a locked one) still holds
    // them, and the record stays so that deleting it again once the keyring is open removes them.
    // A keyring that is not there holds nothing that can be removed now.
    bool reached = st.exec.blocking([&] {
        // Stops at the first kind for which clear_secret gives false, without trying the rest.
        // That result does not prevent the deletion; it only selects the wording of the log entry.
        for (const char* kind : kSecretKinds)
            if (!sv.credentials().clear_secret(secret_account(id, kind))) return false;
        return true;
    });
    db_run(st, [&](SQLite::Database& db) {
        // Projects are detached before the server row goes, so none is left naming a deleted id.
        // The server folder and the extra list are reset with the link, since they mean nothing
        // without it; '[]' is an empty JSON list.
        SQLite::Statement unlink(db, "UPDATE projects SET server_id=NULL, remote_path='', remote_extra='[]' WHERE server_id=?1");
        unlink.bind(1, id);
        unlink.exec();
        SQLite::Statement del(db, "DELETE FROM servers WHERE id=?1");
        del.bind(1, id);
        del.exec();
        return 0;
    });
    log_activity(st, "warning", "servers",
                 reached ? "Server deleted (secrets removed from keyring)"
                         : "Server deleted (no keyring could be reached; one that is not running now may still hold "
                           "its secrets)",
                 id);
    return nullptr;
}

// Changes the stored fingerprint and nothing else: it has no SessionCache, so a connection that is
// already open is left as it is.
Json server_trust(AppState& st, const std::string& id, const std::string& fingerprint) {
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The text after the prefix is stored as it came.
    if (fingerprint.rfind("SHA256:", 0) != 0) throw error_msg("invalid fingerprint");
    db_run(st, [&](SQLite::Database& db) {
        SQLite::Statement q(db, "UPDATE servers SET host_fingerprint=?2 WHERE id=?1");
        q.bind(1, id);
        q.bind(2, fingerprint);
        q.exec();
        return 0;
    });
    log_activity(st, "warning", "security", "Host key trusted", fingerprint);
    return nullptr;
}

// Opens the session or takes the cached one, then runs the probe script as the login user. A
// failed connect throws before anything is logged as connected.
Json server_connect(AppState& st, SessionCache& sv, const std::string& id, const CommandLimits& limits) {
    auto session = sv.get_or_connect(st, id);
    // Stays empty when the account runs no commands, so parse_probe then works on empty text.
    // Other failures of the probe, a timeout among them, are thrown on.
    CmdOutput out;
    try {
        out = exec(session, std::string(kProbeScript), limits.probe);
    } catch (const AppError& e) {
        // An account that runs no commands still has its files over SFTP: connected, with nothing probed.
        if (!runs_no_commands(e)) throw;
    }
    // The second argument is true when root work on this server would go through sudo, and false
    // for a root login or a server set not to use it.
    Json probe = parse_probe(out.stdout_text, !runs_without_sudo(session->server));
    log_activity(st, "success", "servers", fmt::format("Connected to {}", session->server.name), session->server.host);
    return probe;
}

// A non-zero exit is a normal reply, not an exception. Connection failures and timeouts throw
// before the activity entry is written.
Json server_exec(AppState& st, SessionCache& sv, const std::string& id, const std::string& command, bool as_root,
                 const CommandLimits& limits) {
    auto session = sv.get_or_connect(st, id);
    // The redirection is added to a copy, so the log entry below shows the command as the user
    // gave it.
    std::string line = command + " 2>&1";
    CmdOutput out = as_root ? exec_as_root(session, line, limits.exec) : exec(session, line, limits.exec);
    // A missing status does not compare equal to 0, so it is logged as an error with "exit None".
    // The detail tests whether a status is present, not its value: 0 gives "info" and "exit
    // Some(0)", 2 gives "error" and "exit Some(2)".
    log_activity(st, out.code == 0 ? "info" : "error", "remote", fmt::format("[{}] $ {}", session->server.name, command),
                 out.code ? fmt::format("exit Some({})", *out.code) : std::string("exit None"));
    return out.to_json();
}

Json server_disconnect(SessionCache& sv, const std::string& id) {
    sv.disconnect_server(id);
    return nullptr;
}

Json servers_connected(SessionCache& sv) {
    Json out = Json::array();
    for (auto& id : sv.connected_server_ids()) out.push_back(id);
    return out;
}

// Reader for the optional syncLocal argument of remote_write. It throws InvalidArgs when the value
// is not an object or lacks one of its two strings.
LocalLink read_local_link(const Json& j) {
    if (!j.is_object()) throw InvalidArgs{invalid_type_reason(j, "an object")};
    // The contains test must come first, so that the lookup is made only for a key that is there.
    // A value that is not a string gets the same message as an absent one.
    for (const char* key : {"projectId", "path"})
        if (!j.contains(key) || !j[key].is_string()) throw InvalidArgs{fmt::format("missing field `{}`", key)};
    return {j["projectId"].get<std::string>(), j["path"].get<std::string>()};
}

namespace {

SyncTarget read_sync_target(const Args& a) {
    // A braced list is evaluated from left to right, so the arguments are read in this order. The
    // order must also match the fields of SyncTarget, which are filled by position.
    return {a.str("serverId"), a.str("remotePath"), a.str("projectId"), a.str("path")};
}

// Compares before narrowing: 4294967295 passes, 4294967296 is refused. Without the test the cast
// would wrap, turning 4294967297 into 1.
uint32_t u32_arg(const Args& a, std::string_view key) {
    uint64_t v = a.unsigned_integer(key);
    if (v > UINT32_MAX) throw InvalidArgs{a.invalid_text(key, "out of range")};
    return static_cast<uint32_t>(v);
}

}  // namespace

// The handlers keep a pointer to `sessions`, so the cache must outlive the registry's use of them.
// The limits are copied into each handler that needs them, and later changes by the caller have no
// effect.
void register_commands(CommandRegistry& r, SessionCache& sessions, CommandLimits limits) {
    SessionCache* s = &sessions;
    r.task("servers_list", [s](AppState& st, const Args&) { return servers_list(st, *s); });
    r.task("server_save", [s](AppState& st, const Args& a) {
        ServerInput in = a.record<ServerInput>("input", read_server_input);
        return server_save(st, *s, in);
    });
    r.task("server_delete", [s](AppState& st, const Args& a) { return server_delete(st, *s, a.str("id")); });
    r.quick("server_trust", [](AppState& st, const Args& a) {
        // Arguments are read into locals before the call because declarations run in written
        // order, while C++ leaves the order of a call's own arguments open. Other handlers with
        // several arguments do the same.
        std::string id = a.str("id"), fp = a.str("fingerprint");
        return server_trust(st, id, fp);
    });
    // A connect may wait 25 s and its probe 30 s, a command up to 600 s: threads of their own, so that
    // many of them never hold up the pool.
    r.long_run("server_connect",
               [s, limits](AppState& st, const Args& a) { return server_connect(st, *s, a.str("id"), limits); });
    r.long_run("server_exec", [s, limits](AppState& st, const Args& a) {
        std::string id = a.str("id"), command = a.str("command");
        bool as_root = a.boolean("asRoot");
        return server_exec(st, *s, id, command, as_root, limits);
    });
    r.task("server_disconnect", [s](AppState&, const Args& a) { return server_disconnect(*s, a.str("id")); });
    r.task("servers_connected", [s](AppState&, const Args&) { return servers_connected(*s); });

    r.task("remote_logs", [s, limits](AppState& st, const Args& a) {
        std::string id = a.str("id");
        LogQuery q = a.record<LogQuery>("query", read_log_query);
        return remote_logs(st, *s, id, q, limits.logs);
    });
    r.task("remote_log_files", [s, limits](AppState& st, const Args& a) {
        std::string id = a.str("id"), app_path = a.str("appPath");
        return remote_log_files(st, *s, id, app_path, limits.log_files);
    });
    r.task("remote_services", [s, limits](AppState& st, const Args& a) {
        return remote_services(st, *s, a.str("id"), limits.services);
    });
    r.task("service_action", [s, limits](AppState& st, const Args& a) {
        std::string id = a.str("id"), kind = a.str("kind"), action = a.str("action"), target = a.str("target");
        return service_action(st, *s, id, kind, action, target, limits.services);
    });
    r.task("remote_docker_images", [s, limits](AppState& st, const Args& a) {
        return remote_docker_images(st, *s, a.str("id"), limits.services);
    });
    // The handlers registered as quick capture no session cache: they work on the application
    // state alone. managed_action reaches the server, so it is a task.
    r.quick("managed_list", [](AppState& st, const Args& a) { return managed_list(st, a.str("serverId")); });
    r.quick("managed_save", [](AppState& st, const Args& a) {
        return managed_save(st, a.record<ManagedService>("service", read_managed_service));
    });
    r.quick("managed_delete", [](AppState& st, const Args& a) { return managed_delete(st, a.str("id")); });
    r.task("managed_action", [s, limits](AppState& st, const Args& a) {
        std::string id = a.str("id"), action = a.str("action");
        return managed_action(st, *s, id, action, limits.services);
    });
    r.task("remote_list", [s](AppState& st, const Args& a) {
        std::string id = a.str("id"), path = a.str("path");
        return remote_list(st, *s, id, path);
    });
    r.task("remote_read", [s](AppState& st, const Args& a) {
        std::string id = a.str("id"), path = a.str("path");
        return remote_read(st, *s, id, path);
    });
    r.task("remote_write", [s](AppState& st, const Args& a) {
        std::string id = a.str("id"), path = a.str("path"), content = a.str("content");
        std::optional<LocalLink> link;
        // An absent syncLocal leaves the link empty, which differs from one that is present but
        // malformed: that is refused by read_local_link.
        if (a.has("syncLocal")) link = a.record<LocalLink>("syncLocal", read_local_link);
        return remote_write(st, *s, id, path, content, link);
    });
    r.task("remote_fs_op", [s](AppState& st, const Args& a) {
        std::string id = a.str("id"), op = a.str("op"), path = a.str("path");
        std::optional<std::string> to = a.opt_str("to");
        return remote_fs_op(st, *s, id, op, path, to);
    });
    r.task("remote_search", [s](AppState& st, const Args& a) {
        std::string id = a.str("id"), root = a.str("root"), query = a.str("query");
        bool regex = a.boolean("regex"), case_sensitive = a.boolean("caseSensitive");
        return remote_search(st, *s, id, root, query, regex, case_sensitive);
    });
    r.task("sync_compare", [s](AppState& st, const Args& a) { return sync_compare(st, *s, read_sync_target(a)); });
    // A transfer is registered as a long run, like a connect or a command, while the comparison
    // above is an ordinary task.
    r.long_run("sync_transfer", [s](AppState& st, const Args& a) {
        SyncTarget t = read_sync_target(a);
        std::string direction = a.str("direction");
        return sync_transfer(st, *s, t, direction);
    });

    r.task("terminal_open", [s](AppState& st, const Args& a) {
        std::string id = a.str("serverId");
        uint32_t cols = u32_arg(a, "cols"), rows = u32_arg(a, "rows");
        return Json(terminal_open(st, *s, id, cols, rows));
    });
    r.task("terminal_write", [s](AppState&, const Args& a) {
        std::string id = a.str("termId"), data = a.str("data");
        // The terminal handlers that return nothing of their own answer with null once the call is
        // through; a failure leaves as an exception instead.
        terminal_write(*s, id, data);
        return Json(nullptr);
    });
    r.task("terminal_resize", [s](AppState&, const Args& a) {
        std::string id = a.str("termId");
        uint32_t cols = u32_arg(a, "cols"), rows = u32_arg(a, "rows");
        terminal_resize(*s, id, cols, rows);
        return Json(nullptr);
    });
    r.task("terminal_close", [s](AppState&, const Args& a) {
        terminal_close(*s, a.str("termId"));
        return Json(nullptr);
    });
}

}  // namespace th::servers
