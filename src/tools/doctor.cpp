/*
 * Checks the machine for things that trouble local development, applies the fixes those checks
 * offer and frees development ports. resolver_scan builds its records from the proc files, short
 * program runs and connection attempts; a program that fails to run or a host that cannot be
 * reached shapes a record and does not end the scan. resolver_fix takes the id of such a record
 * and does throw on failure. The table in dev_ports is shared: the scan reports only listeners on
 * those ports, and only those ports can be freed.
 */
#include "tools/doctor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "platform/ports.hpp"

namespace th::tools {

namespace {

// The start error of the process runner is "<program>: <os text>"; its time-out "<program>: timed out".
bool is_timeout(const AppError& e, const std::string& program) {
    return e.detail() == program + ": timed out";
}

// Standard output followed by standard error; empty when the program cannot start or passes the limit.
std::string run_hidden(const std::string& program, const std::vector<std::string>& args,
                       const DoctorConfig& cfg) {
    try {
        auto r = run_with_timeout(program, args, std::nullopt, cfg.program_limit);
        return r.out + r.err;
    } catch (const AppError&) {
        return {};
    }
}

// Exit code and joined output of a fix. The callers compare code with 0 directly; an optional
// without a value is unequal to 0, so a run that has no code counts as failed.
struct Checked {
    std::optional<int> code;
    std::string output;
};

// Runs a program for a fix: a start failure is "IO: <os text>", the time-out the runner's own error.
Checked run_for_fix(const std::string& program, const std::vector<std::string>& args, const DoctorConfig& cfg) {
    try {
        auto r = run_with_timeout(program, args, std::nullopt, cfg.program_limit);
        return {r.code, r.out + r.err};
    } catch (const AppError& e) {
        // Passed on unchanged, so that a time-out is not reported as a failure to start.
        if (is_timeout(e, program)) throw;
        const std::string prefix = program + ": ";
        const std::string& d = e.detail();
        // Drops the program name: "pkexec: Permission denied" becomes an io error with "Permission
        // denied". Text without that prefix is kept whole.
        throw AppError::io(d.rfind(prefix, 0) == 0 ? d.substr(prefix.size()) : d);
    }
}

std::string run_hidden_checked(const std::string& program, const std::vector<std::string>& args,
                               const DoctorConfig& cfg) {
    auto r = run_for_fix(program, args, cfg);
    if (r.code != 0) throw error_msg(r.output);
    return r.output;
}

// pkexec answers 126 when the user dismisses the prompt and 127 when authorisation fails.
std::string run_elevated(const std::vector<std::string>& argv, const DoctorConfig& cfg) {
    auto r = run_for_fix("pkexec", argv, cfg);
    // Tested before the general failure, so that the caller gets one fixed word in place of the
    // program's output.
    if (r.code == 126 || r.code == 127) throw error_msg("UAC_CANCELLED");
    if (r.code != 0) throw error_msg(r.output);
    return r.output;
}

// Gives each check the same six keys. fix is null when there is nothing to apply; true and false
// both stand for a fix on offer, true for the one resolver_fix runs through pkexec and false for
// the one it runs without it.
Json check(const char* id, const char* severity, const char* kind, std::string detail, Json data, Json fix) {
    Json c;
    c["id"] = id;
    c["severity"] = severity;
    c["kind"] = kind;
    c["detail"] = std::move(detail);
    c["data"] = std::move(data);
    c["fix"] = std::move(fix);
    return c;
}

const DevPort* find_dev_port(uint32_t port) {
    for (const auto& p : dev_ports())
        if (p.port == port) return &p;
    return nullptr;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

// Resolves the host and connects to its first address within the limit; the error text or nothing.
std::optional<std::string> reach(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        return "DNS";
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    // Non-blocking, so that connect can return with EINPROGRESS and poll can hold the wait to the
    // limit. SOCK_CLOEXEC keeps the socket out of programs that other threads start meanwhile.
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
    if (fd < 0) return std::string(std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    int err = 0;
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
        } else {
            pollfd p{fd, POLLOUT, 0};
            int r;
            do r = ::poll(&p, 1, static_cast<int>(limit.count()));
            while (r < 0 && errno == EINTR);
            if (r == 0) return "TIMEOUT";
            // POLLOUT also reports a connection that failed, so the outcome has to be read from
            // SO_ERROR, where 0 means connected.
            socklen_t len = sizeof err;
            if (r < 0)
                err = errno;
            else
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    if (err == ECONNREFUSED) return "REFUSED";
    if (err == ETIMEDOUT) return "TIMEOUT";
    if (err != 0) return std::string(std::strerror(err));
    return std::nullopt;
}

// Tries the hosts one after another: with the six default hosts and 5 seconds each, the connection
// waits can add up to 30 seconds. One failed host is enough for a warning, and its entry has an
// error key that a reachable host's entry lacks.
Json network_check(const DoctorConfig& cfg) {
    Json hosts = Json::array();
    std::vector<std::string> failed;
    for (const auto& [host, port] : cfg.hosts) {
        auto error = reach(host, port, cfg.connect_limit);
        Json h;
        if (error) {
            h["error"] = *error;
            failed.push_back(host + ": " + *error);
        }
        h["host"] = host;
        h["ok"] = !error;
        hosts.push_back(std::move(h));
    }
    return check("network", failed.empty() ? "ok" : "warn", "network", join_lines(failed), Json{{"hosts", hosts}},
                 nullptr);
}

}  // namespace

// Adding a port here also allows resolver_free_port to kill what listens on it.
const std::vector<DevPort>& dev_ports() {
    static const std::vector<DevPort> ports = {
        {80, "HTTP"},          {443, "HTTPS"},          {1433, "SQL Server"},      {3000, "Node / React dev"},
        {3306, "MySQL / MariaDB"}, {4200, "Angular dev"}, {5000, "Flask / .NET"},  {5173, "Vite dev"},
        {5432, "PostgreSQL"},  {6379, "Redis"},         {8000, "Django / PHP"},    {8080, "HTTP alt"},
        {8443, "HTTPS alt"},   {9000, "PHP-FPM / MinIO"}, {9200, "Elasticsearch"}, {11434, "Ollama"},
        {27017, "MongoDB"},
    };
    return ports;
}

Json resolver_scan(const DoctorConfig& cfg) {
    Json out = Json::array();

    // Linux reserves no port ranges the way the doctor looks for them.
    out.push_back(check("reserved_ports", "ok", "reservedPorts", "", Json{{"ports", Json::array()}, {"ranges", 0}},
                        nullptr));

    if (auto range = platform::dynamic_port_range(cfg.proc)) {
        auto [start, count] = *range;
        // Below Linux's own default start, ephemeral ports crowd the development ports.
        const bool low = start < 32768;
        // A start of 1024 gives a warning with a fix, while 32768 itself passes. When no range is
        // returned, this record is left out.
        out.push_back(check("dynamic_range", low ? "warn" : "ok", "dynamicRange",
                            fmt::format("start={} count={}", start, count), Json{{"num", count}, {"start", start}},
                            low ? Json(true) : Json(nullptr)));
    }

    Json ports = Json::array();
    std::vector<std::string> lines;
    for (const auto& l : platform::tcp_listeners(cfg.proc)) {
        const DevPort* dev = find_dev_port(l.port);
        // resolver_free_port uses the same lower bound for process ids, so the two agree on which
        // listeners count.
        if (!dev || l.pid <= 4) continue;
        ports.push_back(Json{{"name", dev->name}, {"pid", l.pid}, {"port", l.port}, {"process", l.process}});
        lines.push_back(fmt::format("{} ({}) ← {} [PID {}]", l.port, dev->name, l.process, l.pid));
    }
    const bool busy = !ports.empty();
    out.push_back(check("ports_in_use", busy ? "info" : "ok", "portsInUse", join_lines(lines),
                        Json{{"ports", ports}}, nullptr));

    // Linux has no path-length switch, neither in the system nor in git.
    out.push_back(check("long_paths", "ok", "longPaths", "", nullptr, nullptr));
    // Without git this record is absent, so readers have to find records by id and not by
    // position.
    if (!trim_unicode(run_hidden("git", {"--version"}, cfg)).empty())
        out.push_back(check("git_long_paths", "ok", "gitLongPaths", "", nullptr, nullptr));

    const std::string policy(
        trim_unicode(run_hidden("pwsh", {"-NoProfile", "-NonInteractive", "-Command", "Get-ExecutionPolicy"}, cfg)));
    // When pwsh is missing the policy is empty, which matches neither name and passes as ok.
    const bool blocked = policy == "Restricted" || policy == "AllSigned";
    out.push_back(check("exec_policy", blocked ? "warn" : "ok", "execPolicy", policy, nullptr,
                        blocked ? Json(false) : Json(nullptr)));

    out.push_back(network_check(cfg));
    return out;
}

// The id only selects a branch and is never placed in a command. Each branch sets the answer or
// throws, so the log entry at the end is skipped on failure but is written for the ids that have
// nothing to fix.
std::string resolver_fix(AppState& st, const std::string& id, const DoctorConfig& cfg) {
    std::string answer;
    if (id == "reserved_ports" || id == "long_paths" || id == "git_long_paths") {
        answer = "nothing to fix";
    } else if (id == "dynamic_range") {
        // Both numbers belong to one argument; split at the space, sysctl would take 60999 for a
        // separate setting. 32768 is the lowest start the scan accepts. The -w option changes the
        // running system, not its configuration files.
        answer = run_elevated({"sysctl", "-w", "net.ipv4.ip_local_port_range=32768 60999"}, cfg);
    } else if (id == "exec_policy") {
        answer = run_hidden_checked(
            "pwsh",
            {"-NoProfile", "-NonInteractive", "-Command",
             "Set-ExecutionPolicy -Scope CurrentUser -ExecutionPolicy RemoteSigned -Force"},
            cfg);
    } else {
        throw error_msg("unknown fix");
    }
    log_activity(st, "info", "tools", fmt::format("Resolver fix applied: {}", id));
    return answer;
}

// Adds one line per matching listener and goes on after one that cannot be stopped. SIGKILL gives
// a process no chance to save or clean up.
std::string resolver_free_port(AppState& st, uint16_t port, const DoctorConfig& cfg) {
    const DevPort* dev = find_dev_port(port);
    if (!dev) throw error_msg("not a known development port");
    const auto self = static_cast<uint32_t>(::getpid());
    std::string answer;
    bool any = false;
    for (const auto& l : platform::tcp_listeners(cfg.proc)) {
        // The bound also keeps 0 away from kill, where it would mean this application's whole
        // process group.
        if (l.port != port || l.pid < 5) continue;
        any = true;
        if (l.pid == self) {
            answer += fmt::format("{} [PID {}]: not stopped, this is the application itself\n", l.process, l.pid);
        } else if (::kill(static_cast<pid_t>(l.pid), SIGKILL) == 0) {
            answer += fmt::format("Stopped {} [PID {}]\n", l.process, l.pid);
        } else {
            answer += fmt::format("Cannot stop {} [PID {}]: {}\n", l.process, l.pid, std::strerror(errno));
        }
    }
    if (!any) answer = "port is free";
    log_activity(st, "warning", "tools", fmt::format("Resolver stopped the program on port {}", port));
    return answer;
}

}  // namespace th::tools
