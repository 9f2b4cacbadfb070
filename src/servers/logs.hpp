#pragma once
// Recent log lines of a server: a systemd unit's journal, a container's output, a pm2 process's log or
// the tail of a file, and the list of the usual log files to pick one from.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "servers/ssh_session.hpp"

namespace th {
struct AppState;
}

namespace th::servers {

class SessionCache;

struct LogQuery {
    std::string source;  // "journal", "docker", "pm2" or "file"
    std::string target;  // unit (may be empty), container, pm2 process or file path
    uint32_t lines = 0;  // used clamped to 10..20000
    std::string filter;  // extended regular expression, case ignored; empty for none
    std::string since;   // journal only
};

// Reads the query object; other keys are ignored. Throws std::runtime_error with the reader's wording.
LogQuery read_log_query(const Json& j);

struct LogCommand {
    std::string line;
    bool as_root = true;
};
// The command a query runs, checked before anything is sent. Throws error_msg for a refused value.
LogCommand log_command(const LogQuery& q);
// Runs the query's command; its error stream is merged into the returned text. Throws AppError.
std::string fetch_logs(const std::shared_ptr<SshSession>& session, const LogQuery& q,
                       std::chrono::milliseconds limit = std::chrono::seconds(180));

// The command that lists the system's log files, and with a non-blank app folder those below it.
std::string log_files_command(const std::string& app_path);
// The paths of the listing, trimmed, in byte order without repeats.
std::vector<std::string> parse_log_files(const std::string& out);

Json remote_logs(AppState& st, SessionCache& sv, const std::string& id, const LogQuery& q,
                 std::chrono::milliseconds limit = std::chrono::seconds(180));
Json remote_log_files(AppState& st, SessionCache& sv, const std::string& id, const std::string& app_path,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace th::servers
