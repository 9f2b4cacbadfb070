#pragma once
// What runs on a server (systemd units, Docker containers, the login user's pm2 processes), the
// actions on one of them, and the Docker images.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "servers/exec.hpp"
#include "servers/ssh_session.hpp"

namespace th {
struct AppState;
}

namespace th::servers {

class SessionCache;

struct ServiceLimits {
    std::chrono::milliseconds listing{30'000};  // each of the four listings
    std::chrono::milliseconds action{180'000};
};

// A JSON text from a server: nesting deeper than 100 levels, or anything unparsable, gives a discarded value.
nlohmann::json parse_untrusted(std::string_view text);
// The unit entries of a `list-units` output joined with the `list-unit-files` output.
Json parse_units(std::string_view units, std::string_view unit_files);
// The process entries of `pm2 jlist`; anything but one JSON array gives none.
Json parse_pm2(std::string_view out);
// Each line that is one JSON value, keys in byte order; other lines are skipped.
Json parse_json_lines(std::string_view out);

struct ServiceCommand {
    std::string line;  // with its error stream sent to the standard output
    bool as_root = true;
};
// The command of one action on one unit, container or pm2 process. Throws error_msg for a refused
// target ("invalid service name: …") or pair ("unsupported action <kind>/<action>").
ServiceCommand service_command(std::string_view kind, std::string_view action, std::string_view target);
// Runs it: pm2 as the login user, the others as root. A non-zero exit is an answer. Throws AppError.
CmdOutput run_service_action(const std::shared_ptr<SshSession>& session, std::string_view kind,
                             std::string_view action, std::string_view target,
                             std::chrono::milliseconds limit = std::chrono::seconds(180));

Json remote_services(AppState& st, SessionCache& sv, const std::string& id, const ServiceLimits& limits = {});
Json service_action(AppState& st, SessionCache& sv, const std::string& id, const std::string& kind,
                    const std::string& action, const std::string& target, const ServiceLimits& limits = {});
Json remote_docker_images(AppState& st, SessionCache& sv, const std::string& id, const ServiceLimits& limits = {});

// Writes the activity row of an action that ran: "success" for exit code 0, else "error", with the
// output cut to 2000 bytes. A "status" action writes none.
void log_service_action(AppState& st, std::string_view action, std::string message, const CmdOutput& out);

}  // namespace th::servers
