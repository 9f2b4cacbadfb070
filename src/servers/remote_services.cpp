/*
 * Builds the shell commands that list and control a server's systemd units, Docker containers and
 * pm2 processes, runs them over SSH and turns their text into JSON. The entry points take a
 * connection from the SessionCache, run a fixed listing or a command from service_command, and
 * hand the output to the parse functions, which keep no state. Text is checked for nesting depth
 * before it is parsed, and entries that cannot be read are skipped rather than failing the
 * listing.
 */
#include "servers/remote_services.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "servers/session_cache.hpp"

namespace th::servers {

namespace {

// Server output is untrusted, and copying or writing a value recurses once per level: text nested
// deeper than this is treated as unparsable.
constexpr int kMaxNesting = 100;

// Counts open brackets in one pass without recursion, so the check itself cannot run deep.
// Brackets inside strings open no level: with max 1, ["[["] passes and [[ fails. Malformed text
// may pass, even with depth below zero; the parser rejects it afterwards.
bool nesting_within(std::string_view text, int max) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is consumed whatever it is, so \" does not end the
            // string and the second backslash of a pair does not escape what follows it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}


// nlohmann::json keeps object keys in a std::map: a parse and a copy into Json writes them in byte order.
std::optional<Json> parse_sorted(std::string_view text) {
    nlohmann::json j = parse_untrusted(text);
    if (j.is_discarded()) return std::nullopt;
    return Json(j);
}

// A missing member gives null: contains is asked first because at throws when the path does not
// resolve.
Json at_pointer(const nlohmann::json& j, const char* pointer) {
    nlohmann::json::json_pointer p(pointer);
    if (!j.contains(p)) return nullptr;
    return Json(j.at(p));
}

// The pieces of a line between runs of Unicode white space. The text is valid UTF-8 (the runner
// replaced invalid bytes), so each character's length follows from its first byte.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        // The first byte gives the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives
        // 4. The minimum below keeps a character cut off at the end from reaching past the line.
        size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        n = std::min(n, line.size() - i);
        bool space = contains_unicode_space(line.substr(i, n));
        if (space && start != std::string_view::npos) {
            fields.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // A field that runs to the end of the line has no space after it to close it in the loop.
    if (start != std::string_view::npos) fields.push_back(line.substr(start));
    return fields;
}

// The flags leave bare columns: --plain omits the status marker that would otherwise shift the
// fields, and --no-legend the header and footer. Errors are dropped so that they are not read as
// units.
constexpr std::string_view kListUnits =
    "systemctl list-units --type=service --all --no-pager --no-legend --plain 2>/dev/null";
constexpr std::string_view kListUnitFiles = "systemctl list-unit-files --type=service --no-pager --no-legend 2>/dev/null";
// The error stream is folded in because remote_services reports this text when docker exits
// non-zero; on success, a warning line that is not JSON is skipped by parse_json_lines.
constexpr std::string_view kDockerPs = "docker ps -a --format '{{json .}}' 2>&1";
constexpr std::string_view kPm2List = "pm2 jlist 2>/dev/null";
constexpr std::string_view kDockerImages = "docker images --format '{{json .}}' 2>&1";

// The column order must match the numbers that service_command gives the kinds.
struct ActionRow {
    std::string_view action;
    std::array<std::string_view, 3> tmpl;  // systemd, docker, pm2; empty: refused
};

// "{} {}" takes the action and the quoted target; a one-place template takes the quoted target.
constexpr ActionRow kActions[] = {
    {"start", {"systemctl {} {}", "docker {} {}", "pm2 {} {}"}},
    {"stop", {"systemctl {} {}", "docker {} {}", "pm2 {} {}"}},
    {"restart", {"systemctl {} {}", "docker {} {}", "pm2 {} {}"}},
    {"reload", {"systemctl {} {}", "", "pm2 {} {}"}},
    {"enable", {"systemctl {} {}", "", ""}},
    {"disable", {"systemctl {} {}", "", ""}},
    {"pause", {"", "docker {} {}", ""}},
    {"unpause", {"", "docker {} {}", ""}},
    {"remove", {"", "docker rm -f {}", ""}},
    {"delete", {"", "", "pm2 delete {}"}},
    {"status",
     {"systemctl status --no-pager -l {}", "docker inspect --format '{{json .State}}' {}", "pm2 describe {}"}},
};

// Turns a thrown AppError into no result, so one listing that cannot run leaves the others
// standing. Other exceptions pass through.
std::optional<CmdOutput> try_exec(const std::shared_ptr<SshSession>& s, std::string_view cmd,
                                  std::chrono::milliseconds limit, bool as_root = false) {
    try {
        return as_root ? exec_as_root(s, std::string(cmd), limit) : exec(s, std::string(cmd), limit);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

}  // namespace

nlohmann::json parse_untrusted(std::string_view text) {
    // Too deep a text gives the same discarded value as a syntax error, so callers need one check
    // for both.
    if (!nesting_within(text, kMaxNesting)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Json parse_units(std::string_view units, std::string_view unit_files) {
    std::vector<std::vector<std::string_view>> files;
    for (std::string_view line : split_lines(unit_files)) files.push_back(fields_of(line));
    Json out = Json::array();
    for (std::string_view line : split_lines(units)) {
        auto f = fields_of(line);
        // Name, load, active and sub state are required; the description may be missing. For
        // "a.service loaded active running My  app" the fields from index 4 on are joined again as
        // "My app", with single spaces.
        if (f.size() < 4) continue;
        std::string description;
        for (size_t i = 4; i < f.size(); ++i) {
            if (i > 4) description += ' ';
            description += f[i];
        }
        std::string enabled;
        for (const auto& ff : files) {
            // The first row with the unit's name decides; a unit without one keeps an empty
            // enabled state.
            if (!ff.empty() && ff[0] == f[0]) {
                if (ff.size() > 1) enabled = ff[1];
                break;
            }
        }
        Json u = Json::object();
        u["active"] = f[2];
        u["description"] = description;
        u["enabled"] = enabled;
        u["load"] = f[1];
        u["name"] = f[0];
        u["sub"] = f[3];
        out.push_back(std::move(u));
    }
    return out;
}

Json parse_pm2(std::string_view out) {
    nlohmann::json list = parse_untrusted(trim_unicode(out));
    Json procs = Json::array();
    if (list.is_discarded() || !list.is_array()) return procs;
    for (const auto& e : list) {
        Json p = Json::object();
        bool obj = e.is_object();
        // An element that is not an object still gives an entry, with every value null.
        auto get = [&](const char* pointer) { return obj ? at_pointer(e, pointer) : Json(nullptr); };
        p["cpu"] = get("/monit/cpu");
        p["cwd"] = get("/pm2_env/pm_cwd");
        p["memory"] = get("/monit/memory");
        p["name"] = get("/name");
        p["pmId"] = get("/pm_id");
        p["restarts"] = get("/pm2_env/restart_time");
        p["status"] = get("/pm2_env/status");
        p["uptime"] = get("/pm2_env/pm_uptime");
        procs.push_back(std::move(p));
    }
    return procs;
}

Json parse_json_lines(std::string_view out) {
    Json items = Json::array();
    for (std::string_view line : split_lines(out))
        if (auto v = parse_sorted(line)) items.push_back(std::move(*v));
    return items;
}

// The action is put into the command unquoted, but only after it equals a table entry. For docker,
// restart and web the template "docker {} {}" gives docker restart, the quoted target and 2>&1,
// run as root. An unknown kind, an unknown action and an empty cell, such as pm2 with pause, all
// leave the template empty and throw.
ServiceCommand service_command(std::string_view kind, std::string_view action, std::string_view target) {
    validate_arg(target, "service name");
    const std::string q = shell_quote(target);
    int col = kind == "systemd" ? 0 : kind == "docker" ? 1 : kind == "pm2" ? 2 : -1;
    std::string_view tmpl;
    if (col >= 0)
        for (const auto& row : kActions)
            if (row.action == action) tmpl = row.tmpl[col];
    if (tmpl.empty()) throw error_msg(fmt::format("unsupported action {}/{}", kind, action));
    std::string cmd = tmpl.find("{} {}") != std::string_view::npos ? fill_template(tmpl, {action, q})
                                                                   : fill_template(tmpl, {q});
    return {fill_template("{} 2>&1", {cmd}), kind != "pm2"};
}

CmdOutput run_service_action(const std::shared_ptr<SshSession>& session, std::string_view kind,
                             std::string_view action, std::string_view target, std::chrono::milliseconds limit) {
    ServiceCommand c = service_command(kind, action, target);
    return c.as_root ? exec_as_root(session, c.line, limit) : exec(session, c.line, limit);
}

void log_service_action(AppState& st, std::string_view action, std::string message, const CmdOutput& out) {
    if (action == "status") return;
    log_activity(st, out.code == 0 ? "success" : "error", "services", std::move(message),
                 truncate_output(out.stdout_text, 2000));
}

// The listings run one after the other, each under its own limit, so four of 30 seconds may take
// about two minutes. Only a failed connection fails the whole call.
Json remote_services(AppState& st, SessionCache& sv, const std::string& id, const ServiceLimits& limits) {
    auto session = sv.get_or_connect(st, id);
    Json systemd = Json::array();
    if (auto units = try_exec(session, kListUnits, limits.listing)) {
        // Without the unit files the units are still listed, with an empty enabled state.
        auto files = try_exec(session, kListUnitFiles, limits.listing);
        systemd = parse_units(units->stdout_text, files ? files->stdout_text : std::string());
    }
    Json docker = Json::array();
    Json docker_error = nullptr;
    // Docker's failure is kept as text, unlike the other two, so that a caller can tell it from a
    // server without containers; dockerError stays null when the listing succeeds.
    try {
        CmdOutput d = exec_as_root(session, std::string(kDockerPs), limits.listing);
        if (d.code == 0)
            docker = parse_json_lines(d.stdout_text);
        else
            docker_error = fmt::format("docker: {}", trim_unicode(d.stdout_text));
    } catch (const AppError& e) {
        docker_error = e.display();
    }
    Json pm2 = Json::array();
    if (auto p = try_exec(session, kPm2List, limits.listing)) pm2 = parse_pm2(p->stdout_text);

    Json out = Json::object();
    out["docker"] = std::move(docker);
    out["dockerError"] = std::move(docker_error);
    out["pm2"] = std::move(pm2);
    out["systemd"] = std::move(systemd);
    return out;
}

Json service_action(AppState& st, SessionCache& sv, const std::string& id, const std::string& kind,
                    const std::string& action, const std::string& target, const ServiceLimits& limits) {
    auto session = sv.get_or_connect(st, id);
    CmdOutput out = run_service_action(session, kind, action, target, limits.action);
    // Reached only when the command ran, whatever its exit code: a refused action or a lost
    // connection throws before this and writes no activity row.
    log_service_action(st, action, fmt::format("[{}] {} {} {}", session->server.name, kind, action, target), out);
    return out.to_json();
}

Json remote_docker_images(AppState& st, SessionCache& sv, const std::string& id, const ServiceLimits& limits) {
    auto session = sv.get_or_connect(st, id);
    return parse_json_lines(exec_as_root(session, std::string(kDockerImages), limits.listing).stdout_text);
}

}  // namespace th::servers
