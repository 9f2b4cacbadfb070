/*
 * Finds what runs a project on its server and ties it to the services table.
 * detect_project_services fills a script with the project's folders and units, runs it as root,
 * lists the pm2 processes and hands both results to assemble_findings, which only parses and never
 * touches the server. The parsing order matters: script sections and pm2 processes become findings
 * first, because listening ports are then attached to them and only ports left over make findings
 * of their own. ensure_managed_services is a separate, later step that fills managed_id.
 */
#include "deploy/services_detect.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "deploy/remote/scripts.hpp"

namespace th::deploy {
namespace {

using servers::shell_quote;

// Each value is quoted by itself, so the shell sees one word per value even when a folder name
// holds spaces; an empty list gives an empty string.
std::string quoted_words(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ' ';
        out += shell_quote(v);
    }
    return out;
}

// Empty fields are kept so that positions stay fixed: "80||/srv" gives "80", "" and "/srv", and an
// empty line gives one empty field. The views point into the given text and must not outlive it.
std::vector<std::string_view> split_bar(std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = line.find('|', start);
        f.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return f;
        start = bar + 1;
    }
}

// Unlike split_bar this drops empty pieces and returns copies: "/a;;/b;" gives "/a" and "/b".
std::vector<std::string> parts_of(std::string_view field) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // After a trailing ';' start equals the size; taking a piece there is still valid and gives an
    // empty one, which is dropped.
    while (start <= field.size()) {
        std::size_t semi = field.find(';', start);
        std::string_view p = field.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        if (!p.empty()) out.emplace_back(p);
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

// False when there are no roots, so that then only names from the evidence can claim a container
// or pm2 process.
bool under_any(std::string_view path, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_within(path, r); });
}

bool listed(const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The findings with their lookups by kind and target and by finding and port: a hostile server can
// print hundreds of thousands of lines, so no lookup may grow with the number of findings.
class Findings {
  public:
    std::vector<DetectedService> list;

    // The pointer goes into list and holds only until the next add, which may move the elements.
    DetectedService* find(std::string_view kind, std::string_view target) {
        auto it = index_.find(key(kind, target));
        return it == index_.end() ? nullptr : &list[it->second];
    }
    std::size_t add(DetectedService f) {
        // The first finding of a kind and target keeps the index entry, so find goes on returning
        // it when two share a key, as pm2 processes of one name may; both stay in list. Positions
        // are stored rather than pointers because list moves as it grows.
        index_.try_emplace(key(f.kind, f.target), list.size());
        std::size_t at = list.size();
        // Ports the finding starts with are noted too, so that add_port does not add them a second
        // time.
        for (const auto& p : f.ports) ports_.insert(std::to_string(at) + "|" + p);
        list.push_back(std::move(f));
        return at;
    }
    // f must be an element of list, since its position comes from its address. The set holds
    // entries such as "3|8080", so the insert itself tells whether the port is new to that
    // finding.
    void add_port(DetectedService& f, const std::string& port) {
        std::size_t at = static_cast<std::size_t>(&f - list.data());
        if (ports_.insert(std::to_string(at) + "|" + port).second) f.ports.push_back(port);
    }

  private:
    // The zero byte keeps kind and target apart, so that two different pairs cannot run together
    // into one key.
    static std::string key(std::string_view kind, std::string_view target) {
        return std::string(kind) + '\0' + std::string(target);
    }
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_set<std::string> ports_;
};

// One line of the PORTS section, held back until every finding that could own the port is known.
// The pid stays text, as it is compared with by_pid's keys and used as a target.
struct PortRecord {
    std::string port, pid, cwd, unit, command;
};

// True when the unit is no good name for the listener, which is then reported by its pid. These
// are prefix tests: "session-4.scope" counts as plain, "shop.service" does not.
bool plain_process_unit(std::string_view unit) {
    if (unit.empty()) return true;
    for (std::string_view p : {"pm2-", "docker", "containerd", "session-", "user@"})
        if (unit.starts_with(p)) return true;
    return false;
}

// Only these kinds are linked to services rows; web-server files and bare processes keep
// managed_id empty.
bool is_manageable(std::string_view kind) { return kind == "systemd" || kind == "docker" || kind == "pm2"; }

// Gives the shown name only, the target keeps its suffix: "web.service" becomes "web", and so does
// "web.service.service".
std::string service_name_of(std::string target) {
    while (target.ends_with(".service")) target.resize(target.size() - 8);
    return target;
}

}  // namespace

Json DetectedService::to_json() const {
    return Json{{"detail", detail},   {"kind", kind},     {"managedId", managed_id ? Json(*managed_id) : Json(nullptr)},
                {"ports", ports},     {"status", status}, {"target", target}};
}

std::vector<std::string> usable_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (std::string r : roots) {
        while (!r.empty() && r.back() == '/') r.pop_back();
        // "/" has been stripped to an empty string by now and fails the first test, as relative
        // paths do; otherwise every path on the server would count as the project's. "/srv/app//"
        // is kept as "/srv/app".
        if (r.starts_with('/') && is_single_line(r)) out.push_back(std::move(r));
    }
    return out;
}

std::string service_script(const std::vector<std::string>& roots, const std::vector<std::string>& units) {
    const std::string r = quoted_words(roots);
    const std::string u = quoted_words(units);
    // The words arrive already quoted, so a placeholder in the script has to stand where the shell
    // expects words, not inside quotes.
    return fill_script(remote::without_final_newline(remote::services_detect()), {{"{roots}", r}, {"{units}", u}});
}

std::vector<DetectedService> assemble_findings(std::string_view script_out, const std::vector<Pm2Process>& pm2,
                                               const std::vector<std::string>& roots,
                                               const std::optional<RemoteEvidence>& evidence) {
    // An empty list that lives as long as the program, for the references below when there is no
    // evidence.
    static const std::vector<std::string> kNone;
    const auto& ev_containers = evidence ? evidence->containers : kNone;
    const auto& ev_processes = evidence ? evidence->processes : kNone;

    Findings found;
    std::vector<PortRecord> ports;
    enum class Section { None, Systemd, Docker, Ports, Web } section = Section::None;
    for (std::string_view raw : split_lines(script_out)) {
        std::string_view line = raw;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.starts_with("##")) {
            std::string_view name = line.substr(2);
            // An unknown heading selects None, so its lines are skipped until the next known one
            // instead of being read as the previous section's.
            section = name == "SYSTEMD" ? Section::Systemd
                      : name == "DOCKER" ? Section::Docker
                      : name == "PORTS"  ? Section::Ports
                      : name == "WEB"    ? Section::Web
                                         : Section::None;
            continue;
        }
        auto f = split_bar(line);
        switch (section) {
            case Section::None:
                break;
            case Section::Systemd:
                // Name and status are required, the detail is optional, and a repeated unit keeps
                // its first line. There is no test against the roots here: each unit the script
                // prints is taken.
                if (f.size() < 2 || found.find("systemd", f[0])) break;
                found.add({"systemd", std::string(f[0]), std::string(f[1]),
                                 f.size() > 2 ? std::string(f[2]) : std::string(), {}, std::nullopt});
                break;
            case Section::Docker: {
                // The fields are name, status, detail, a folder, the mounts and, optionally, the
                // ports; the last two are lists split at ';'.
                if (f.size() < 5) break;
                std::string name(f[0]);
                // Leading slashes go, so that "/web" is compared with the evidence as "web"; a
                // name of slashes alone becomes empty.
                name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
                auto mounts = parts_of(f[4]);
                // One match is enough: a mount below a root, the folder in the fourth field below
                // a root, or a name the evidence lists.
                bool ours = std::any_of(mounts.begin(), mounts.end(), [&](const std::string& m) { return under_any(m, roots); }) ||
                            under_any(f[3], roots) || listed(ev_containers, name);
                if (!ours) break;
                found.add({"docker", name, std::string(f[1]), std::string(f[2]),
                                 f.size() > 5 ? parts_of(f[5]) : std::vector<std::string>{}, std::nullopt});
                break;
            }
            case Section::Ports: {
                if (f.size() < 5) break;
                std::string command(f[4]);
                // The command comes last and may hold bars itself, so the pieces split_bar made of
                // it are joined again: "a|b" arrives as two fields and ends as one text.
                for (std::size_t i = 5; i < f.size(); ++i) command += "|" + std::string(f[i]);
                ports.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), command});
                break;
            }
            case Section::Web: {
                // The whole line is the target. Both web servers share the kind "nginx", and the
                // detail tells them apart by the text of the line: one containing "httpd" gives
                // "apache".
                if (found.find("nginx", line)) break;
                bool apache = line.find("apache") != std::string_view::npos || line.find("httpd") != std::string_view::npos;
                found.add({"nginx", std::string(line), "config", apache ? "apache" : "nginx", {}, std::nullopt});
                break;
            }
        }
    }

    // pm2 findings are remembered by pid (as decimal text) to take the ports of their processes.
    std::unordered_map<std::string, std::size_t> by_pid;
    for (const auto& p : pm2) {
        if (p.name.empty()) continue;
        // A process is the project's by its working folder, by its executable's path, or by a name
        // in the evidence.
        if (!under_any(p.cwd, roots) && !under_any(p.exec_path, roots) && !listed(ev_processes, p.name)) continue;
        std::size_t at = found.add({"pm2", p.name, p.status, p.exec_path, {}, std::nullopt});
        // A process without a pid is still a finding but cannot take ports through this map.
        if (p.pid) by_pid.try_emplace(std::to_string(*p.pid), at);
    }

    // The first owner found takes the port: the pm2 process with that pid, then the finding of its
    // systemd unit, and only then a match with the project's folders.
    for (const auto& r : ports) {
        // Containers bring their ports on their own DOCKER line, so Docker's forwarding processes
        // are passed over.
        if (r.command.find("docker-proxy") != std::string::npos) continue;
        if (auto pm = by_pid.find(r.pid); pm != by_pid.end()) {
            found.add_port(found.list[pm->second], r.port);
            continue;
        }
        if (!r.unit.empty()) {
            if (auto* unit = found.find("systemd", r.unit)) {
                found.add_port(*unit, r.port);
                continue;
            }
        }
        // The command is searched for the root plus "/", so root "/srv/app" matches "/srv/app/run"
        // but not "/srv/app2/run". The path may stand anywhere in the command, for example as an
        // argument.
        bool ours = under_any(r.cwd, roots) ||
                    std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
                        return !root.empty() && r.command.find(root + "/") != std::string::npos;
                    });
        if (!ours) continue;
        if (plain_process_unit(r.unit)) {
            // A process listening on several ports stays one finding: pid 812 on 80 and then 443
            // is added once and gets the second port here.
            if (auto* proc = found.find("process", r.pid))
                found.add_port(*proc, r.port);
            else
                found.add({"process", r.pid, "running", r.command, {r.port}, std::nullopt});
        } else {
            // Further ports of this unit find this entry through the systemd lookup above.
            found.add({"systemd", r.unit, "active", "", {r.port}, std::nullopt});
        }
    }
    // list is a member and not a local variable, so without the move it would be copied.
    return std::move(found.list);
}

std::vector<DetectedService> detect_project_services(const std::shared_ptr<servers::SshSession>& session,
                                                     const std::vector<std::string>& roots,
                                                     const std::optional<RemoteEvidence>& evidence,
                                                     const LinkLimits& limits) {
    const std::vector<std::string> kept = usable_roots(roots);
    std::vector<std::string> units;
    if (evidence)
        for (const auto& u : evidence->units) {
            // A unit name that fails the check is left out and the detection goes on without it;
            // it must not reach a script that runs as root.
            try {
                servers::validate_arg(u, "unit");
                units.push_back(u);
            } catch (const AppError&) {
            }
        }
    // Containers or processes named by the evidence are reason enough to run without any root,
    // because they are matched by name in the output.
    if (kept.empty() && units.empty() && (!evidence || (evidence->containers.empty() && evidence->processes.empty())))
        return {};
    servers::CmdOutput out = servers::exec_as_root(session, service_script(kept, units), limits.script);
    return assemble_findings(out.stdout_text, list_pm2_processes(session, limits.script), kept, evidence);
}

void ensure_managed_services(AppState& st, const std::string& server_id, const std::string& project_id,
                             std::vector<DetectedService>& found) {
    auto db = st.db.lock();
    try {
        for (auto& f : found) {
            if (!is_manageable(f.kind)) continue;
            try {
                servers::validate_arg(f.target, "service");
            } catch (const AppError&) {
                // The finding stays in the list, just without a managed_id.
                continue;
            }
            SQLite::Statement q(*db, "SELECT * FROM services WHERE server_id=?1 AND kind=?2 AND target=?3 LIMIT 1");
            q.bind(1, server_id);
            q.bind(2, f.kind);
            q.bind(3, f.target);
            if (q.executeStep()) {
                servers::ManagedService row = servers::service_from_row(q);
                // A row that already belongs to a project, even another one, keeps its owner; the
                // finding is linked to it all the same.
                if (!row.project_id) {
                    row.project_id = project_id;
                    servers::upsert_service(*db, row);
                }
                f.managed_id = row.id;
            } else {
                servers::ManagedService row;
                row.server_id = server_id;
                row.project_id = project_id;
                row.name = service_name_of(f.target);
                row.kind = f.kind;
                row.target = f.target;
                f.managed_id = servers::upsert_service(*db, row);
            }
        }
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

std::vector<servers::ManagedService> project_managed_services(SQLite::Database& db, const std::string& project_id) {
    try {
        // SQL's = is not true for NULL, so rows without a project stay out.
        SQLite::Statement q(db, "SELECT * FROM services WHERE project_id=?1 ORDER BY name");
        return servers::query_services(q, project_id);
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th::deploy
