/*
 * Declares the server, remote file and sync commands with the records they take. Those that reach
 * a server share one SessionCache, and the ones that log or read stored data also take the
 * AppState. The connection commands get their time limits as a parameter with defaults.
 */
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "servers/records.hpp"

namespace th {
// Named here without its definition, which is enough for the references below.
struct AppState;
}  // namespace th

namespace th::servers {

class SessionCache;

// Time limits of the connection commands; tests shorten them.
struct CommandLimits {
    // Limit for the probe that follows a connect: 30 s. The connect itself is not covered by it.
    std::chrono::milliseconds probe{30'000};
    // Limit for one server_exec command: 600 s.
    std::chrono::milliseconds exec{600'000};
};

Json servers_list(AppState& st, SessionCache& sv);
Json server_save(AppState& st, SessionCache& sv, const ServerInput& input);
Json server_delete(AppState& st, SessionCache& sv, const std::string& id);
Json server_trust(AppState& st, const std::string& id, const std::string& fingerprint);
Json server_connect(AppState& st, SessionCache& sv, const std::string& id, const CommandLimits& limits = {});
Json server_exec(AppState& st, SessionCache& sv, const std::string& id, const std::string& command, bool as_root,
                 const CommandLimits& limits = {});
Json server_disconnect(SessionCache& sv, const std::string& id);
Json servers_connected(SessionCache& sv);

// The local file a remote save is mirrored into.
struct LocalLink {
    // read_local_link fills these by position, so swapping them would compile and exchange the two
    // values.
    std::string project_id, path;
};
LocalLink read_local_link(const Json& j);

// One file on both sides.
struct SyncTarget {
    // Also filled by position, in read_sync_target: keep both orders the same.
    std::string server_id, remote_path, project_id, path;
};

Json remote_list(AppState& st, SessionCache& sv, const std::string& id, const std::string& path);
Json remote_read(AppState& st, SessionCache& sv, const std::string& id, const std::string& path);
Json remote_write(AppState& st, SessionCache& sv, const std::string& id, const std::string& path,
                  const std::string& content, const std::optional<LocalLink>& link);
Json remote_fs_op(AppState& st, SessionCache& sv, const std::string& id, const std::string& op,
                  const std::string& path, const std::optional<std::string>& to);
Json remote_search(AppState& st, SessionCache& sv, const std::string& id, const std::string& root,
                   const std::string& query, bool regex, bool case_sensitive);
Json sync_compare(AppState& st, SessionCache& sv, const SyncTarget& t);
Json sync_transfer(AppState& st, SessionCache& sv, const SyncTarget& t, const std::string& direction);

}  // namespace th::servers
