#include "servers/logs.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/record_json.hpp"
#include "core/text.hpp"
#include "servers/exec.hpp"
#include "servers/session_cache.hpp"

namespace th::servers {

namespace {

bool since_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == ':';
}

constexpr std::string_view kSystemLogs =
    "ls -1 /var/log/*.log /var/log/syslog /var/log/messages /var/log/nginx/*.log /var/log/apache2/*.log "
    "/var/log/httpd/*log /var/log/mysql/*.log 2>/dev/null";

}  // namespace

LogQuery read_log_query(const Json& j) {
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct LogQuery"));
    LogQuery q;
    q.source = record::req_string(j, "source");
    q.target = record::req_string(j, "target");
    q.lines = static_cast<uint32_t>(record::req_unsigned(j, "lines", UINT32_MAX, "u32"));
    q.filter = record::opt_string(j, "filter").value_or("");
    q.since = record::opt_string(j, "since").value_or("");
    return q;
}

LogCommand log_command(const LogQuery& q) {
    const std::string n = std::to_string(std::clamp<uint32_t>(q.lines, 10, 20000));
    std::string suffix;
    if (!trim_unicode(q.filter).empty()) {
        ensure_single_line(q.filter, "filter");
        suffix = " | grep -i -E -e " + shell_quote(q.filter);
    }
    if (q.source == "pm2") {
        validate_arg(q.target, "pm2 app");
        return {fill_template("pm2 logs {} --lines {} --nostream --raw 2>&1{}", {shell_quote(q.target), n, suffix}),
                false};
    }
    if (q.source == "docker") {
        validate_arg(q.target, "container");
        return {fill_template("docker logs --tail {} --timestamps {} 2>&1{}", {n, shell_quote(q.target), suffix})};
    }
    if (q.source == "file") {
        if (q.target.empty()) throw error_msg("invalid path");
        ensure_single_line(q.target, "path");
        return {fill_template("tail -n {} -- {} 2>&1{}", {n, shell_quote(q.target), suffix})};
    }
    if (q.source == "journal") {
        std::string unit, since;
        if (!q.target.empty()) {
            validate_arg(q.target, "unit");
            unit = fill_template("-u {} ", {shell_quote(q.target)});
        }
        if (!q.since.empty()) {
            if (!std::all_of(q.since.begin(), q.since.end(), since_char_ok)) throw error_msg("invalid since");
            since = fill_template("--since {} ", {shell_quote(q.since)});
        }
        return {fill_template("journalctl {}{}-n {} --no-pager -o short-iso 2>&1{}", {unit, since, n, suffix})};
    }
    throw error_msg("unknown log source");
}

std::string fetch_logs(const std::shared_ptr<SshSession>& session, const LogQuery& q,
                       std::chrono::milliseconds limit) {
    LogCommand c = log_command(q);
    CmdOutput out = c.as_root ? exec_as_root(session, c.line, limit) : exec(session, c.line, limit);
    return out.stdout_text;
}

std::string log_files_command(const std::string& app_path) {
    std::string cmd(kSystemLogs);
    if (trim_unicode(app_path).empty()) return cmd;
    ensure_single_line(app_path, "path");
    // find knows no "--": a folder named "-delete" would otherwise be its action on the whole home.
    return cmd + "; find " + quote_path_operand(app_path) +
           " -maxdepth 5 -type f \\( -name '*.log' -o -path '*/storage/logs/*' \\) -size -200M "
           "-not -path '*/node_modules/*' 2>/dev/null | head -n 200";
}

std::vector<std::string> parse_log_files(const std::string& out) {
    std::vector<std::string> paths;
    for (std::string_view line : split_lines(out)) {
        std::string_view p = trim_unicode(line);
        if (!p.empty()) paths.emplace_back(p);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

Json remote_logs(AppState& st, SessionCache& sv, const std::string& id, const LogQuery& q,
                 std::chrono::milliseconds limit) {
    auto session = sv.get_or_connect(st, id);
    return fetch_logs(session, q, limit);
}

Json remote_log_files(AppState& st, SessionCache& sv, const std::string& id, const std::string& app_path,
                      std::chrono::milliseconds limit) {
    auto session = sv.get_or_connect(st, id);
    std::string cmd = log_files_command(app_path);
    Json out = Json::array();
    for (auto& p : parse_log_files(exec_as_root(session, cmd, limit).stdout_text)) out.push_back(std::move(p));
    return out;
}

}  // namespace th::servers
