#pragma once
#include <chrono>
#include <string>

#include "core/json.hpp"
#include "servers/records.hpp"
#include "servers/remote_services.hpp"

namespace th {
struct AppState;
}  // namespace th

namespace th::servers {

class SessionCache;

// Time limits of the connection commands; tests shorten them.
struct CommandLimits {
    std::chrono::milliseconds probe{30'000};
    std::chrono::milliseconds exec{600'000};
    std::chrono::milliseconds logs{180'000};
    std::chrono::milliseconds log_files{30'000};
    ServiceLimits services{};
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

}  // namespace th::servers
