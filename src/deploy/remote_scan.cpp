#include "deploy/remote_scan.hpp"

#include <algorithm>
#include <exception>
#include <charconv>
#include <future>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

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

// pm2 answers from its daemon and starts one when none runs: without a running daemon there is
// nothing to list, and asking would leave a daemon behind on the server and cost a node start. A
// daemon that died leaves its socket behind; the process named by its pid file tells whether one runs.
#define TH_PM2_DAEMON_RUNS                                                                                \
    R"(command -v pm2 >/dev/null 2>&1 && [ -S "${PM2_HOME:-$HOME/.pm2}/rpc.sock" ] && pm2_pid=$(cat "${PM2_HOME:-$HOME/.pm2}/pm2.pid" 2>/dev/null) && case "$pm2_pid" in ''|*[!0-9]*) false ;; *) kill -0 "$pm2_pid" 2>/dev/null ;; esac)"

namespace {
constexpr std::string_view kPm2Listing = TH_PM2_DAEMON_RUNS R"( && pm2 jlist 2>/dev/null)";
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
            servers::exec(session, std::string(kPm2Listing), limit).stdout_text);
    } catch (const AppError&) {
        return {};  // no pm2, or it would not answer: no processes
    }
}

}  // namespace th::deploy

namespace th::deploy {
namespace {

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

// The marker files of each folder "$d" that the identify step reads, each line tagged with how it is
// read: G a git config (first "url =" line), J a JSON manifest (first line naming "name"), K a key =
// value manifest (first "name =" or "name:" line), M go.mod (its first line). "@@<folder>" leads.
#define TH_MARKER_FILES                                                                                   \
    R"(printf '@@%s\n' "$d"; [ -f "$d/.git/config" ] && printf 'G %s\n' "$d/.git/config"; for m in package.json composer.json; do [ -f "$d/$m" ] && printf 'J %s\n' "$d/$m"; done; for m in Cargo.toml pyproject.toml pubspec.yaml; do [ -f "$d/$m" ] && printf 'K %s\n' "$d/$m"; done; [ -f "$d/go.mod" ] && printf 'M %s\n' "$d/go.mod"; true)"
// One awk reads every marker file of every folder: a process for the whole list rather than two for
// each file.
#define TH_READ_MARKERS                                                                                   \
    R"(awk '/^@@/ { print; next } { t = substr($0, 1, 1); f = substr($0, 3); while ((getline l < f) > 0) { if (t == "M") { print "GO=" l; break } if (t == "G" && l ~ /^[[:space:]]*url[[:space:]]*=/) { print "GIT=" l; break } if (t == "J" && index(l, "\"name\"")) { print "JSON=" l; break } if (t == "K" && l ~ /^name[[:space:]]*[=:]/) { print "KV=" l; break } } close(f) }')"

// The find output is cut at kMaxFindLines by the server's head; the scan counts again below. One find
// walks every root that is a folder, in the roots' order. The folders of what it found are identified
// in the same run, after a "##IDENTIFY" line.
constexpr std::string_view kFindScript =
    R"(f=$(for r in {search_roots}; do [ -d "$r" ] && set -- "$@" "$r"; done; [ $# -gt 0 ] && find "$@" -maxdepth 4 \( -name .git -type d -print -prune \) -o \( -name node_modules -o -name vendor -o -name venv -o -name .venv -o -name target -o -name __pycache__ -o -name .cache -o -name .npm -o -name .nvm -o -name .cargo -o -name .rustup -o -name snap \) -prune -o -type f \( {names} \) -print 2>/dev/null | head -n 5000); printf '%s\n' "$f"; echo '##IDENTIFY'; printf '%s\n' "$f" | awk '{ sub(/\/[^\/]*$/, ""); if (!seen[$0]++) print }' | while IFS= read -r d; do [ -n "$d" ] || continue; )" TH_MARKER_FILES R"(; done | )" TH_READ_MARKERS R"(; true)";

constexpr std::string_view kIdentifyScript =
    R"(for d in {dirs}; do )" TH_MARKER_FILES R"(; done | )" TH_READ_MARKERS R"(; true)";

#undef TH_MARKER_FILES
#undef TH_READ_MARKERS

// Everything else the scan asks root in one run: the project's own folder, the hinted paths, the
// units, the containers (whose compose folders are working folders of what runs) and the working
// folders of root's pm2 processes. pm2 answers after a node start: when it runs, it is asked first and
// in the background into a private file, so the rest does not wait for it.
#define TH_PATH_TESTS R"(for p in {paths}; do if [ -d "$p" ]; then echo "D|$p"; elif [ -e "$p" ]; then echo "F|$p"; fi; done)"
constexpr std::string_view kCheckScript =
    R"(pm2_on=; pm2_out=; if )" TH_PM2_DAEMON_RUNS R"(; then pm2_on=1; pm2_out=$(mktemp 2>/dev/null) || pm2_out=; [ -n "$pm2_out" ] && (pm2 jlist 2>/dev/null | grep -o '"pm_cwd":"[^"]*"' | cut -d'"' -f4) >"$pm2_out" & fi; {pinned})" TH_PATH_TESTS R"(; echo '##UNITS'; systemctl list-unit-files --type=service --no-legend --no-pager 2>/dev/null | awk '{print $1}'; echo '##DOCKER'; (command -v docker >/dev/null 2>&1 && docker ps -a --format '{{.Names}}|{{.Label "com.docker.compose.project"}}|{{.Label "com.docker.compose.project.working_dir"}}' 2>/dev/null); echo '##RUNNING'; if [ -n "$pm2_out" ]; then wait; cat "$pm2_out"; rm -f "$pm2_out"; elif [ -n "$pm2_on" ]; then pm2 jlist 2>/dev/null | grep -o '"pm_cwd":"[^"]*"' | cut -d'"' -f4; fi; true)";

// The hinted paths alone, for when the hints come after the scan has gone out.
constexpr std::string_view kPathsScript = TH_PATH_TESTS R"(; true)";
#undef TH_PATH_TESTS

// One command runs the whole scan: the login user's pm2 listing in the background, root's part (the
// script in "$1") meanwhile, then the listing after a "##LOGIN" line. Root's part runs the find with
// its identification in the background while it checks, and prints what the find gave after the
// check and a "##FOUND" line. Without a private file for either side run, it runs in turn.
constexpr std::string_view kScanLogin =
    R"(pm2u_on=; pm2u=; if )" TH_PM2_DAEMON_RUNS R"(; then pm2u_on=1; pm2u=$(mktemp 2>/dev/null) || pm2u=; [ -n "$pm2u" ] && pm2 jlist >"$pm2u" 2>/dev/null </dev/null & fi; {root}; echo; echo '##LOGIN'; if [ -n "$pm2u" ]; then wait; cat "$pm2u"; rm -f "$pm2u"; elif [ -n "$pm2u_on" ]; then pm2 jlist 2>/dev/null </dev/null; fi; true)";
constexpr std::string_view kScanRoot =
    R"(thb_found() { {find}; }; found=$(mktemp 2>/dev/null) || found=; [ -n "$found" ] && thb_found >"$found" 2>/dev/null & {check}; echo; echo '##FOUND'; if [ -n "$found" ]; then wait; cat "$found"; rm -f "$found"; else thb_found; fi; true)";

#undef TH_PM2_DAEMON_RUNS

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
    return fill_script(kFindScript, {{"{search_roots}", quoted}, {"{names}", names}});
}

std::string identify_script(const std::vector<RemoteCandidate>& candidates) {
    std::vector<std::string> dirs;
    for (const auto& c : candidates)
        if (is_single_line(c.dir)) dirs.push_back(c.dir);
    const std::string quoted = join_quoted(dirs);
    return fill_script(kIdentifyScript, {{"{dirs}", quoted}});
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
    return fill_script(kCheckScript, {{"{pinned}", pinned_test}, {"{paths}", quoted}});
}

std::string paths_script(const std::vector<LocalHints>& hints) {
    const std::string quoted = quoted_hint_paths(hints);
    if (quoted.empty()) return {};
    return fill_script(kPathsScript, {{"{paths}", quoted}});
}

servers::Wrapped scan_command(const Server& server, const std::optional<std::string>& sudo_password,
                              std::string_view find, std::string_view check) {
    servers::Wrapped root = servers::root_runner_of_arg(server, sudo_password);
    const std::string login = fill_script(kScanLogin, {{"{root}", root.command}});
    const std::string script = fill_script(kScanRoot, {{"{find}", find}, {"{check}", check}});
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
