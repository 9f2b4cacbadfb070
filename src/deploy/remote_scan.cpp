#include "deploy/remote_scan.hpp"

#include <algorithm>
#include <exception>
#include <charconv>
#include <future>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "deploy/remote/scripts.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

namespace th::deploy {
namespace {

bool name_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<std::string_view> segments(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        if (slash > i) out.push_back(p.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

std::string text_at(const nlohmann::json& e, const char* pointer) {
    nlohmann::json::json_pointer p(pointer);
    if (!e.contains(p)) return {};
    const auto& v = e.at(p);
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

void RemoteEvidence::add_root(const std::string& path, std::uint8_t weight, bool raise) {
    for (auto& r : roots)
        if (r.path == path) {
            if (raise) r.weight = std::max(r.weight, weight);
            return;
        }
    roots.push_back({path, weight});
}

std::string fill_script(std::string_view tmpl,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(tmpl.size());
    std::size_t i = 0;
    while (i < tmpl.size()) {
        bool replaced = false;
        if (tmpl[i] == '{')
            for (const auto& [name, value] : values)
                if (tmpl.substr(i, name.size()) == name) {
                    out += value;
                    i += name.size();
                    replaced = true;
                    break;
                }
        if (!replaced) out += tmpl[i++];
    }
    return out;
}

bool is_single_line(std::string_view value) {
    return !value.empty() && value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool path_within(std::string_view folder, std::string_view root) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty()) return false;
    return folder == root || (folder.starts_with(root) && folder.size() > root.size() && folder[root.size()] == '/');
}

std::optional<std::string> project_root_of(std::string_view path) {
    auto s = segments(path);
    if (s.empty()) return std::nullopt;
    std::size_t depth = 0;
    if (s[0] == "apps" || s[0] == "opt" || s[0] == "srv" || s[0] == "app")
        depth = 2;
    else if (s[0] == "home")
        depth = 3;
    else if (s[0] == "var" && s.size() >= 2 && s[1] == "www")
        depth = 3;
    if (depth == 0 || s.size() < depth) return std::nullopt;
    std::string root;
    for (std::size_t i = 0; i < depth; ++i) root.append("/").append(s[i]);
    return root;
}

std::optional<std::string> parse_name_line(std::string_view text) {
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim_unicode(raw);
        if (!line.starts_with("name")) continue;
        line.remove_prefix(4);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || (line.front() != '=' && line.front() != ':')) continue;
        std::string_view v = trim_unicode(line.substr(1));
        while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
        v = trim_unicode(v);
        if (!v.empty()) return std::string(v);
    }
    return std::nullopt;
}

std::uint8_t service_name_score(std::string_view name, bool hinted, std::uint8_t weight,
                                const std::vector<std::string>& tokens) {
    if (hinted) return weight;
    while (name.ends_with(".service")) name.remove_suffix(8);
    std::string joined;
    std::size_t i = 0;
    while (i < name.size()) {
        if (!name_alnum(name[i])) {
            ++i;
            continue;
        }
        while (i < name.size() && name_alnum(name[i])) joined += lower_char(name[i++]);
        if (joined.size() >= 5 && std::find(tokens.begin(), tokens.end(), joined) != tokens.end()) return 1;
    }
    return 0;
}

namespace {

// The scan's scripts (remote/scan_*.sh) with the pieces they share in place, the values left to fill.
struct ScanScripts {
    std::string pm2_listing, find, identify, check, paths, login, root;
};

const ScanScripts& scan_scripts() {
    static const ScanScripts scripts = [] {
        using remote::without_final_newline;
        const std::string_view pm2_runs = without_final_newline(remote::pm2_runs());
        const std::string_view markers = without_final_newline(remote::scan_markers());
        const std::string_view read_markers = without_final_newline(remote::scan_read_markers());
        const std::string_view path_tests = without_final_newline(remote::scan_path_tests());
        ScanScripts s;
        s.pm2_listing = std::string(pm2_runs) + " && pm2 jlist 2>/dev/null";
        s.find = fill_script(without_final_newline(remote::scan_find()),
                             {{"{markers}", markers}, {"{read_markers}", read_markers}});
        s.identify = fill_script("for d in {dirs}; do {markers}; done | {read_markers}; true",
                                 {{"{markers}", markers}, {"{read_markers}", read_markers}});
        s.check = fill_script(without_final_newline(remote::scan_check()),
                              {{"{pm2_runs}", pm2_runs}, {"{path_tests}", path_tests}});
        // The hinted paths alone, for when the hints come after the scan has gone out.
        s.paths = std::string(path_tests) + "; true";
        s.login = fill_script(without_final_newline(remote::scan_login()), {{"{pm2_runs}", pm2_runs}});
        s.root = without_final_newline(remote::scan_root());
        return s;
    }();
    return scripts;
}

}  // namespace

std::vector<Pm2Process> parse_pm2_processes(std::string_view out) {
    nlohmann::json list = servers::parse_untrusted(trim_unicode(out));
    std::vector<Pm2Process> procs;
    if (list.is_discarded() || !list.is_array()) return procs;
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        Pm2Process p;
        if (auto n = e.find("name"); n != e.end() && n->is_string()) p.name = n->get<std::string>();
        p.cwd = text_at(e, "/pm2_env/pm_cwd");
        p.exec_path = text_at(e, "/pm2_env/pm_exec_path");
        p.status = text_at(e, "/pm2_env/status");
        if (auto pid = e.find("pid"); pid != e.end() && pid->is_number_integer()) {
            long long v = pid->is_number_unsigned() && pid->get<unsigned long long>() > 0x7fffffffffffffffULL
                              ? 0
                              : pid->get<long long>();
            if (v > 0) p.pid = v;
        }
        procs.push_back(std::move(p));
    }
    return procs;
}

std::vector<Pm2Process> list_pm2_processes(const std::shared_ptr<servers::SshSession>& session,
                                           std::chrono::milliseconds limit) {
    try {
        return parse_pm2_processes(
            servers::exec(session, scan_scripts().pm2_listing, limit).stdout_text);
    } catch (const AppError&) {
        return {};  // no pm2, or it would not answer: no processes
    }
}

}  // namespace th::deploy

namespace th::deploy {
namespace {

// The server's head cuts the find's output at as many lines (remote/scan_find.sh).
constexpr std::size_t kMaxFindLines = 5000;
constexpr std::size_t kMaxCandidates = 400;
constexpr std::size_t kMaxCheckPaths = 2000;

constexpr std::string_view kFixedRoots[] = {"/var/www", "/srv", "/opt", "/home", "/root",
                                            "/usr/share/nginx", "/usr/local/apps", "/app", "/apps"};
constexpr std::string_view kMarkers[] = {"package.json", "composer.json", "Cargo.toml", "go.mod", "requirements.txt",
                                         "pyproject.toml", "manage.py", "artisan", "docker-compose.yml",
                                         "docker-compose.yaml", "compose.yaml", "compose.yml", "Dockerfile",
                                         "pubspec.yaml", "wp-config.php", "Gemfile", "pom.xml", "build.gradle",
                                         "index.html", "index.php"};

// The script goes to the server as one argument of `sh -c`, which the kernel refuses past 128 KiB:
// lists of paths stop at kMaxListBytes, and a path longer than any the system can open is left out.
constexpr std::size_t kMaxListBytes = 64 * 1024;
constexpr std::size_t kMaxPathBytes = 4096;

std::string join_quoted(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (v.size() > kMaxPathBytes) continue;
        std::string quoted = servers::shell_quote(v);
        if (out.size() + 1 + quoted.size() > kMaxListBytes) break;
        if (!out.empty()) out += ' ';
        out += quoted;
    }
    return out;
}

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::size_t depth_of(const std::string& dir) { return static_cast<std::size_t>(std::count(dir.begin(), dir.end(), '/')); }

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::optional<std::string> json_line_name(std::string_view rest) {
    std::size_t at = rest.find("\"name\"");
    if (at == std::string_view::npos) return std::nullopt;
    rest = skip_blanks(rest.substr(at + 6));
    if (!rest.starts_with(':')) return std::nullopt;
    rest = skip_blanks(rest.substr(1));
    if (!rest.starts_with('"')) return std::nullopt;
    rest.remove_prefix(1);
    std::size_t end = rest.find('"');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

// The lines of a script's output, trimmed, without the empty ones.
std::vector<std::string_view> trimmed_lines(std::string_view out) {
    std::vector<std::string_view> lines;
    for (std::string_view raw : split_lines(out))
        if (std::string_view line = trim_unicode(raw); !line.empty()) lines.push_back(line);
    return lines;
}

std::uint8_t weight_in(const WeightMap& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

template <class Score>
std::vector<std::size_t> best_of(std::size_t n, Score score) {
    std::vector<std::uint8_t> s(n);
    std::uint8_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, s[i] = score(i));
    std::vector<std::size_t> out;
    if (m == 0) return out;
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] == m) out.push_back(i);
    return out;
}

// The find script's output as the found paths and the identify lines that follow "##IDENTIFY".
std::pair<std::string, std::string> split_identified(const std::string& out) {
    const std::string marker = "##IDENTIFY\n";
    if (out.starts_with(marker)) return {{}, out.substr(marker.size())};
    std::size_t at = out.find("\n" + marker);
    if (at == std::string::npos) return {out, {}};
    return {out.substr(0, at), out.substr(at + 1 + marker.size())};
}

// The folders an identify output speaks of, read as parse_identify_output reads them.
std::unordered_set<std::string> identified_dirs(std::string_view out) {
    std::unordered_set<std::string> dirs;
    for (std::string_view line : split_lines(out))
        if (line.size() >= 2 && line.starts_with("@@")) dirs.emplace(trim_unicode(line.substr(2)));
    return dirs;
}

}  // namespace

std::string find_script(std::string_view default_path) {
    std::vector<std::string> roots;
    std::string extra = strip_trailing_slashes(trim_unicode(default_path));
    if (!extra.empty() && extra.starts_with('/') && is_single_line(extra) &&
        std::find(std::begin(kFixedRoots), std::end(kFixedRoots), extra) == std::end(kFixedRoots))
        roots.push_back(extra);
    for (auto r : kFixedRoots) roots.emplace_back(r);
    std::string names;
    for (auto m : kMarkers) {
        if (!names.empty()) names += " -o ";
        names += "-name " + servers::shell_quote(m);
    }
    const std::string quoted = join_quoted(roots);
    return fill_script(scan_scripts().find, {{"{search_roots}", quoted}, {"{names}", names}});
}

std::string identify_script(const std::vector<RemoteCandidate>& candidates) {
    std::vector<std::string> dirs;
    for (const auto& c : candidates)
        if (is_single_line(c.dir)) dirs.push_back(c.dir);
    const std::string quoted = join_quoted(dirs);
    return fill_script(scan_scripts().identify, {{"{dirs}", quoted}});
}

namespace {

std::string pinned_test_of(const std::string& path, std::size_t i) {
    return "[ -d " + servers::shell_quote(path) + " ] && echo '##PINNED " + std::to_string(i) + "'; ";
}

// Which of the pinned paths the check script asks about: single lines no longer than a path can be,
// as many as its size allows. The others are left to a look of their own.
std::vector<bool> pinned_asked(const std::vector<std::string>& pinned) {
    std::vector<bool> asked(pinned.size(), false);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        const std::string& p = pinned[i];
        if (!is_single_line(p) || p.size() > kMaxPathBytes) continue;
        bytes += pinned_test_of(p, i).size();
        if (bytes > kMaxListBytes) break;
        asked[i] = true;
    }
    return asked;
}

// The hinted paths the check asks about, each quoted.
std::string quoted_hint_paths(const std::vector<LocalHints>& hints) {
    std::vector<std::string> paths;
    for (const auto& h : hints)
        for (const auto& [p, w] : h.paths) paths.push_back(p);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::erase_if(paths, [](const std::string& p) { return !is_single_line(p); });
    if (paths.size() > kMaxCheckPaths) paths.resize(kMaxCheckPaths);
    return join_quoted(paths);
}

}  // namespace

std::string check_script(const std::vector<LocalHints>& hints, const std::vector<std::string>& pinned) {
    const std::string quoted = quoted_hint_paths(hints);
    // Each answer names the path by its place in the list.
    std::string pinned_test;
    const std::vector<bool> asked = pinned_asked(pinned);
    for (std::size_t i = 0; i < pinned.size(); ++i)
        if (asked[i]) pinned_test += pinned_test_of(pinned[i], i);
    return fill_script(scan_scripts().check, {{"{pinned}", pinned_test}, {"{paths}", quoted}});
}

std::string paths_script(const std::vector<LocalHints>& hints) {
    const std::string quoted = quoted_hint_paths(hints);
    if (quoted.empty()) return {};
    return fill_script(scan_scripts().paths, {{"{paths}", quoted}});
}

servers::Wrapped scan_command(const Server& server, const std::optional<std::string>& sudo_password,
                              std::string_view find, std::string_view check) {
    servers::Wrapped root = servers::root_runner_of_arg(server, sudo_password);
    const std::string login = fill_script(scan_scripts().login, {{"{root}", root.command}});
    const std::string script = fill_script(scan_scripts().root, {{"{find}", find}, {"{check}", check}});
    return {"sh -c " + servers::shell_quote(login) + " thb " + servers::shell_quote(script), std::move(root.stdin_text)};
}

void ScanStream::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const bool ends = nl != std::string_view::npos;
        std::string_view piece = bytes.substr(0, ends ? nl + 1 : bytes.size());
        bytes.remove_prefix(piece.size());
        if (long_line_) {
            keep(piece);
            long_line_ = !ends;
            continue;
        }
        line_ += piece;
        if (ends) {
            end_line();
        } else if (line_.size() > kMarkBytes) {
            // Longer than any mark: a line of output, whose rest follows.
            keep(line_);
            line_.clear();
            long_line_ = true;
        }
    }
}

void ScanStream::finish() {
    keep(line_);
    line_.clear();
}

void ScanStream::end_line() {
    const std::string_view line = std::string_view(line_).substr(0, line_.size() - 1);
    if (line == "##FOUND" && part_ == Part::Check) {
        part_ = Part::Found;
    } else if (line == "##LOGIN") {
        if (part_ == Part::Login) {
            // The earlier mark was a line of the find's output (a folder's name may hold one): it and what
            // followed it belong there.
            std::string moved = std::exchange(login_, std::string());
            append(before_login(), "##LOGIN\n");
            append(before_login(), moved);
        } else {
            login_after_ = part_;
            part_ = Part::Login;
        }
    } else {
        keep(line_);
    }
    line_.clear();
}

std::string& ScanStream::buffer(Part p) {
    return p == Part::Check ? check_ : p == Part::Found ? found_ : login_;
}

void ScanStream::append(std::string& to, std::string_view bytes) {
    if (to.size() < servers::kOutputLimit) to.append(bytes.substr(0, servers::kOutputLimit - to.size()));
}

std::vector<RemoteCandidate> parse_find_output(std::string_view out) {
    std::map<std::string, RemoteCandidate> found;
    bool running = false;
    std::size_t file_lines = 0;
    for (std::string_view line : trimmed_lines(out)) {
        if (line == "##RUNNING") {
            running = true;
            continue;
        }
        if (!line.starts_with('/')) continue;
        if (!running) {
            if (++file_lines > kMaxFindLines) continue;
            std::size_t slash = line.rfind('/');
            if (slash == 0) continue;
            std::string dir(line.substr(0, slash));
            found.try_emplace(dir, RemoteCandidate{dir, {}, std::nullopt, false});
        } else {
            std::string dir = strip_trailing_slashes(line);
            if (dir.empty()) continue;
            found.try_emplace(dir, RemoteCandidate{dir, {}, std::nullopt, false}).first->second.running = true;
        }
    }
    std::vector<RemoteCandidate> list;
    list.reserve(found.size());
    for (auto& [d, c] : found) list.push_back(std::move(c));
    std::stable_sort(list.begin(), list.end(),
                     [](const RemoteCandidate& a, const RemoteCandidate& b) { return depth_of(a.dir) < depth_of(b.dir); });
    if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);
    return list;
}

void parse_identify_output(std::string_view out, std::vector<RemoteCandidate>& candidates) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < candidates.size(); ++i) index.emplace(candidates[i].dir, i);
    RemoteCandidate* current = nullptr;
    for (std::string_view line : split_lines(out)) {
        if (line.size() >= 2 && line.starts_with("@@")) {
            auto it = index.find(std::string(trim_unicode(line.substr(2))));
            current = it == index.end() ? nullptr : &candidates[it->second];
            continue;
        }
        if (!current) continue;
        if (line.starts_with("GIT=")) {
            std::string_view rest = line.substr(4);
            std::size_t eq = rest.find('=');
            if (eq != std::string_view::npos) current->git_url = std::string(trim_unicode(rest.substr(eq + 1)));
        } else if (line.starts_with("JSON=")) {
            if (auto n = json_line_name(line.substr(5))) current->names.push_back(*n);
        } else if (line.starts_with("KV=")) {
            if (auto n = parse_name_line(line.substr(3))) current->names.push_back(*n);
        } else if (line.starts_with("GO=")) {
            std::string_view rest = line.substr(3);
            if (rest.starts_with("module ")) current->names.emplace_back(trim_unicode(rest.substr(7)));
        }
    }
}

CheckResult parse_check_output(std::string_view out) {
    CheckResult r;
    std::unordered_map<std::string, std::size_t> seen;
    enum { Paths, Units, Docker, Running } section = Paths;
    for (std::string_view line : trimmed_lines(out)) {
        if (section == Paths && line.starts_with("##PINNED ")) {
            std::size_t i = 0;
            std::string_view n = line.substr(9);
            auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), i);
            if (ec == std::errc() && end == n.data() + n.size()) r.pinned_dirs.push_back(i);
            continue;
        }
        if (line == "##RUNNING") {
            section = Running;
            continue;
        }
        if (line == "##UNITS") {
            section = Units;
            continue;
        }
        if (line == "##DOCKER") {
            section = Docker;
            continue;
        }
        if (section == Paths) {
            if (!line.starts_with("D|") && !line.starts_with("F|")) continue;
            std::string path(line.substr(2));
            bool dir = line.front() == 'D';
            auto [it, fresh] = seen.emplace(path, r.paths.size());
            if (fresh)
                r.paths.emplace_back(path, dir);
            else
                r.paths[it->second].second = dir;
        } else if (section == Units) {
            if (line.size() >= 8 && line.ends_with(".service")) r.units.emplace_back(line);
        } else if (section == Running) {
            r.running.emplace_back(line);
        } else {
            CheckResult::Container c;
            std::size_t a = line.find('|');
            c.name = std::string(line.substr(0, a));
            if (a != std::string_view::npos) {
                std::string_view rest = line.substr(a + 1);
                std::size_t b = rest.find('|');
                c.project = std::string(rest.substr(0, b));
                if (b != std::string_view::npos) {
                    rest = rest.substr(b + 1);
                    c.workdir = std::string(rest.substr(0, rest.find('|')));
                    // The whole label, as the folder a container runs from.
                    if (!rest.empty()) r.running.emplace_back(rest);
                }
            }
            r.containers.push_back(std::move(c));
        }
    }
    return r;
}

std::vector<RemoteEvidence> gather_evidence(const std::vector<LocalHints>& hints, const CheckResult& check,
                                            const std::vector<Pm2Process>& pm2) {
    const std::size_t n = hints.size();
    std::vector<RemoteEvidence> ev(n);

    for (const auto& [path, is_dir] : check.paths) {
        auto receivers = best_of(n, [&](std::size_t i) { return weight_in(hints[i].paths, path); });
        for (std::size_t i : receivers) {
            std::uint8_t m = weight_in(hints[i].paths, path);
            ev[i].strength = std::max(ev[i].strength, m);
            auto root = project_root_of(path);
            if (root && (is_dir || *root != path))
                ev[i].add_root(*root, m, true);
            else
                ev[i].extra.push_back(path);
        }
    }

    // Owners of working folders are fixed from the roots found by path, before any container adds one.
    auto owners_of = [&](const std::string& w) {
        std::vector<std::size_t> out;
        if (w.empty()) return out;
        for (std::size_t i = 0; i < n; ++i)
            if (std::any_of(ev[i].roots.begin(), ev[i].roots.end(), [&](const EvidenceRoot& r) { return path_within(w, r.path); }))
                out.push_back(i);
        return out;
    };
    std::vector<std::vector<std::size_t>> container_owners, process_owners;
    for (const auto& c : check.containers) container_owners.push_back(owners_of(c.workdir));
    for (const auto& p : pm2) process_owners.push_back(owners_of(p.cwd));

    for (const auto& u : check.units) {
        auto receivers = best_of(n, [&](std::size_t i) {
            std::uint8_t w = weight_in(hints[i].units, u);
            return service_name_score(u, hints[i].units.count(u) > 0, w, hints[i].tokens);
        });
        for (std::size_t i : receivers) {
            ev[i].units.push_back(u);
            std::uint8_t w = hints[i].units.count(u) ? weight_in(hints[i].units, u) : std::uint8_t(1);
            ev[i].strength = std::max(ev[i].strength, w);
        }
    }

    for (std::size_t k = 0; k < check.containers.size(); ++k) {
        const auto& c = check.containers[k];
        auto receivers = container_owners[k];
        if (receivers.empty())
            receivers = best_of(n, [&](std::size_t i) {
                const auto& m = hints[i].containers;
                const std::string& key = m.count(c.name) ? c.name : c.project;
                std::uint8_t s = service_name_score(c.name, m.count(key) > 0, weight_in(m, key), hints[i].tokens);
                if (!c.project.empty()) s = std::max(s, service_name_score(c.project, false, 0, hints[i].tokens));
                return s;
            });
        for (std::size_t i : receivers) {
            ev[i].containers.push_back(c.name);
            ev[i].strength = std::max<std::uint8_t>(ev[i].strength, 2);
            if (auto root = project_root_of(c.workdir)) ev[i].add_root(*root, 2, false);
        }
    }

    for (std::size_t k = 0; k < pm2.size(); ++k) {
        const auto& p = pm2[k];
        auto receivers = process_owners[k];
        if (receivers.empty())
            receivers = best_of(n, [&](std::size_t i) { return service_name_score(p.name, false, 0, hints[i].tokens); });
        for (std::size_t i : receivers) {
            ev[i].processes.push_back(p.name);
            ev[i].strength = std::max<std::uint8_t>(ev[i].strength, 1);
        }
    }
    return ev;
}

namespace {

struct ScanParts {
    std::string check, found, login;
};

// Runs the scan command. A failure once root's part has come whole (the login user's pm2 listing
// would not end) leaves that listing empty, as a failed listing always has.
ScanParts run_scan_command(const std::shared_ptr<servers::SshSession>& session, std::string_view find,
                           std::string_view check, std::chrono::milliseconds limit) {
    servers::Wrapped cmd = scan_command(session->server, session->sudo_password, find, check);
    ScanStream stream;
    try {
        servers::run_command_streamed(session, cmd.command, cmd.stdin_text, limit,
                                      [&](std::string_view bytes) { stream.feed(bytes); });
        stream.finish();
    } catch (const AppError&) {
        if (!stream.root_done()) throw;
        return {lossy_utf8(stream.check()), lossy_utf8(stream.found()), {}};
    }
    return {lossy_utf8(stream.check()), lossy_utf8(stream.found()), lossy_utf8(stream.login())};
}

}  // namespace

RemoteScan scan_remote_projects(AppState& st, LinkHintCache& cache, const std::shared_ptr<servers::SshSession>& session,
                                const std::vector<projects::Project>& projects, const LinkLimits& limits,
                                const std::vector<std::string>& pinned) {
    RemoteScan scan;
    std::vector<ProjectRef> refs;
    for (const auto& p : projects) refs.push_back({p.id, p.name, p.path});
    auto read_hints = [&] {
        try {
            scan.hints = st.exec.blocking([&] { return read_local_hints(cache, refs); });
        } catch (const std::exception&) {
            scan.hints.clear();
        }
        if (scan.hints.size() != projects.size()) scan.hints.assign(projects.size(), LocalHints{});
    };
    // One command asks the server everything: its sudo, its shell and its channel are paid once, and
    // what waits on the server (sudo, the find, node for pm2) waits side by side there. The hinted
    // paths go with it when the project folders' walks are cached (reading the hints then takes
    // moments); otherwise the scan does not wait for the walks, and the hinted paths, when there are
    // any, follow in a look of their own.
    const bool hints_first = hints_walked(cache, refs);
    if (hints_first) read_hints();
    const std::string find = find_script(session->server.default_path);
    const std::string check = check_script(hints_first ? scan.hints : std::vector<LocalHints>{}, pinned);
    auto scanned = std::async(std::launch::async, [&] { return run_scan_command(session, find, check, limits.script); });

    std::optional<CheckResult> hinted;
    std::exception_ptr hinted_failed, scan_failed;
    if (!hints_first) {
        read_hints();
        try {
            if (std::string paths = paths_script(scan.hints); !paths.empty())
                hinted = parse_check_output(servers::exec_as_root(session, paths, limits.script).stdout_text);
        } catch (...) {
            hinted_failed = std::current_exception();
        }
    }
    // The scan command is waited for before any failure leaves: it uses this scan's state.
    ScanParts parts;
    try {
        parts = scanned.get();
    } catch (...) {
        scan_failed = std::current_exception();
    }
    if (scan_failed) std::rethrow_exception(scan_failed);
    if (hinted_failed) std::rethrow_exception(hinted_failed);

    CheckResult check_result = parse_check_output(parts.check);
    if (hinted) check_result.paths = std::move(hinted->paths);
    const std::vector<bool> asked = pinned_asked(pinned);
    scan.pinned_dirs.assign(pinned.size(), std::nullopt);
    for (std::size_t i = 0; i < pinned.size(); ++i)
        if (asked[i]) scan.pinned_dirs[i] = false;
    for (std::size_t i : check_result.pinned_dirs)
        if (i < pinned.size() && asked[i]) scan.pinned_dirs[i] = true;

    auto [out, identified] = split_identified(parts.found);
    out += "\n##RUNNING\n";
    for (const auto& dir : check_result.running) out += dir + "\n";
    scan.candidates = parse_find_output(out);
    parse_identify_output(identified, scan.candidates);
    // Only the working folders of what runs that the find did not reach need a look of their own.
    const auto done = identified_dirs(identified);
    std::vector<RemoteCandidate> rest;
    for (const auto& c : scan.candidates)
        if (!done.count(c.dir)) rest.push_back(c);
    if (!rest.empty())
        parse_identify_output(servers::exec_as_root(session, identify_script(rest), limits.script).stdout_text,
                              scan.candidates);

    std::vector<Pm2Process> pm2 = parse_pm2_processes(parts.login);
    std::erase_if(pm2, [](const Pm2Process& p) { return p.name.empty(); });
    scan.evidence = gather_evidence(scan.hints, check_result, pm2);
    return scan;
}

}  // namespace th::deploy
