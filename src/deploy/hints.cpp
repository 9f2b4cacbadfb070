/*
 * Turns each local project folder into hints about its deployment, by reading its text files line
 * by line and byte by byte. A first pass over the projects reads manifests, git settings and
 * folder names and derives identity tokens; it must finish for all projects before the second
 * pass, because a walk needs the other projects' tokens to rule out their paths. The second pass
 * takes a project's weights from the cache or walks its folder, handing each accepted file to the
 * container, unit and path scans. Those scans write into one cache entry, where a repeated find
 * keeps its largest weight. Unreadable files and folders yield no hints instead of errors.
 */
#include "deploy/hints.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/walker.hpp"
#include "projects/services.hpp"

namespace fs = std::filesystem;

namespace th::deploy {
namespace {

constexpr std::size_t kMaxFileBytes = 262144;
// Counts files whose text was accepted, not files met. With the size limit it bounds one walk to
// 1500 × 262144 bytes, 375 MiB of accepted text.
constexpr int kMaxFilesRead = 1500;
constexpr int kMaxDepth = 6;
// Compared with an age cut down to whole seconds, so an entry 299.9 seconds old still counts as
// fresh and one 300 seconds old does not.
constexpr long kFreshSeconds = 299;

// Independent of the locale, and false for the bytes of a multi-byte UTF-8 character, so such
// characters end a run in the scans and vanish from tokens.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) { return trim_unicode(s); }

// Takes every quote off both ends without pairing them, so "'web'" in double and single quotes
// becomes web. The result is a view into the caller's text and lives only as long as that does.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// After `key`, optional blanks, then one of `seps`: the rest of the line; nullopt when the line is no
// such assignment.
std::optional<std::string_view> value_after(std::string_view line, std::string_view key, std::string_view seps) {
    // The prefix alone is not enough: for the key "name", the line "namespace = x" passes here but
    // then shows "s" where a separator must be, and is refused below.
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || seps.find(line.front()) == std::string_view::npos) return std::nullopt;
    // Blanks after the separator stay in the value ("name: web" gives " web"), so callers trim it.
    return line.substr(1);
}

// A file of the project read as UTF-8 text, opened name by name beneath the project's real folder so
// that a link (also one swapped in meanwhile) cannot lead outside; nullopt when it is missing, no
// regular file, larger than the limit or not UTF-8.
std::optional<std::string> read_text_beneath(const fs::path& real_root, const std::string& rel) {
    try {
        projects::ResolvedPath r{real_root, real_root / rel};
        // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
        auto fd = projects::open_held(r, O_RDONLY | O_NONBLOCK);
        std::string out;
        projects::fsio::read_regular(fd.get(), out, kMaxFileBytes);
        // Text over the limit is dropped whole, not cut; exactly 262144 bytes still passes.
        if (out.size() > kMaxFileBytes || !projects::fsio::valid_utf8(out)) return std::nullopt;
        return out;
    } catch (...) {
        // Every failure looks the same to the callers: a missing manifest and an unreadable one
        // both count as absent.
        return std::nullopt;
    }
}

// Prefers the url of the origin section wherever it stands; only when no such url turns up does
// the first url of any other section serve. The whole text may therefore be read before the
// fallback is returned.
std::optional<std::string> git_origin_url(const std::string& config) {
    std::optional<std::string> first_any;
    bool in_origin = false;
    for (auto raw : split_lines(config)) {
        auto line = trim(raw);
        if (line.empty()) continue;
        if (line.front() == '[') {
            // The closing bracket is not part of the comparison. Each section header sets the flag
            // anew, so a url belongs to the header last seen above it.
            in_origin = line.starts_with("[remote \"origin\"");
            continue;
        }
        auto v = value_after(line, "url", "=");
        if (!v) continue;
        std::string url(trim(*v));
        if (in_origin) return url;
        if (!first_any) first_any = url;
    }
    return first_any;
}

std::optional<std::string> json_name(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, which the next line refuses.
    auto doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("name");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Returns the first line with a non-empty name, whatever section it stands in; the indentation is
// trimmed away first. Both separators are accepted because this serves TOML (name = "web") as well
// as YAML (name: web).
std::optional<std::string> manifest_line_name(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    for (auto raw : split_lines(*text)) {
        auto v = value_after(trim(raw), "name", "=:");
        if (!v) continue;
        auto value = strip_quotes(trim(*v));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> go_module(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    // Looks at the first line only. Without a line break, find gives npos and substr takes the
    // whole text, so a one-line file works too.
    auto first = t.substr(0, t.find('\n'));
    if (!first.starts_with("module ")) return std::nullopt;
    return std::string(trim(first.substr(7)));
}

// Names come out in the order the files are tried here. An empty root reads nothing and gives an
// empty list.
std::vector<std::string> manifest_names(const fs::path& real_root) {
    std::vector<std::optional<std::string>> found;
    if (!real_root.empty()) {
        found.push_back(json_name(read_text_beneath(real_root, "package.json")));
        found.push_back(json_name(read_text_beneath(real_root, "composer.json")));
        for (const char* f : {"Cargo.toml", "pyproject.toml", "pubspec.yaml"})
            found.push_back(manifest_line_name(read_text_beneath(real_root, f)));
        found.push_back(go_module(read_text_beneath(real_root, "go.mod")));
    }
    std::vector<std::string> names;
    for (auto& n : found) {
        if (!n || trim(*n).empty()) continue;
        // Drops a repeat only when it directly follows its twin: web, web, shop becomes web, shop,
        // while web, shop, web keeps all three. The token list is what gets fully deduplicated.
        if (!names.empty() && names.back() == *n) continue;
        names.push_back(*n);
    }
    return names;
}

std::string folder_of(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // Trailing slashes had to go first, since the filename of "/srv/app/" would be empty rather
    // than "app". The root folder "/" ends up with an empty name.
    auto name = fs::path(std::string(p)).filename().string();
    if (name == "." || name == ".." || name == "/") return {};
    return lossy_utf8(name);
}

std::vector<std::string> identity_tokens(const ProjectRef& p, const std::string& folder,
                                         const std::vector<std::string>& names) {
    std::vector<std::string> cand{normalize_token(p.name), normalize_token(folder)};
    for (const auto& n : names) {
        std::string_view v = n;
        auto slash = v.rfind('/');
        // Only the part after the last slash identifies the project: "@acme/web-shop" gives
        // "webshop", so the scope "acme" does not become a token shared by all its packages.
        cand.push_back(normalize_token(slash == std::string_view::npos ? v : v.substr(slash + 1)));
    }
    std::vector<std::string> tokens;
    for (auto& c : cand)
        if (c.size() >= 4) tokens.push_back(std::move(c));
    // The order is a precondition of the binary search in read_local_hints, and unique removes
    // only neighbours, so sorting comes first.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    return tokens;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return s.find(w) != std::string_view::npos; });
}

bool starts_any(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return s.starts_with(w); });
}

// Tests each path segment, the file name included, for the words as substrings:
// "tools/my-deployment/run.ts" counts through "deploy". Both arguments must already be lower-case.
// The result lets the scans keep weak finds of weight 2 that name no token.
bool deploy_related(std::string_view rel_lower, std::string_view name_lower) {
    std::size_t start = 0;
    while (start <= rel_lower.size()) {
        auto end = rel_lower.find('/', start);
        if (end == std::string_view::npos) end = rel_lower.size();
        if (contains_any(rel_lower.substr(start, end - start),
                         {"deploy", "packaging", "install", "systemd", "docker", "compose", "server", "scripts",
                          "setup", "ops", "infra", "ansible"}))
            return true;
        start = end + 1;
    }
    return name_lower.ends_with(".service") || name_lower.ends_with(".sh") || name_lower == "dockerfile" ||
           (name_lower.size() >= 9 && name_lower.starts_with("caddyfile"));
}

bool is_read_kind(const std::string& name) {
    static const std::array<std::string_view, 32> exts{
        "service", "timer", "path", "socket", "sh",  "bash", "ps1", "md",  "txt", "yml", "yaml",
        "toml",    "conf",  "ini",  "env",    "example", "snippet", "json", "rs", "ts", "tsx", "js",
        "mjs",     "cjs",   "go",   "py",     "cs",  "php", "rb",  "java", "kt", "dart"};
    auto dot = name.rfind('.');
    // A leading dot counts as the separator, so ".env" has the extension "env" and is read. Names
    // such as "Dockerfile.prod" fail here and are accepted by the case-sensitive prefixes below.
    std::string ext = dot == std::string::npos ? std::string() : ascii_lower(name.substr(dot + 1));
    if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end()) return true;
    return starts_any(name, {"Dockerfile", "Caddyfile", "Makefile", "justfile", "Procfile", "docker-compose"});
}

// Holds references only, so the tokens, the other projects' words and the entry must outlive the
// walk that uses them.
struct WalkCtx {
    const std::vector<std::string>& tokens;
    const std::vector<std::string>& other_words;
    LinkHintCache::Entry& out;
};

void scan_containers(std::string_view content, bool compose, WeightMap& containers) {
    for (auto line : split_lines(content)) {
        if (compose) {
            // The line is not trimmed here, so only an unindented name, the compose project's own,
            // counts; an indented name, such as that of a network, is passed over.
            if (auto v = value_after(line, "name", ":"); v && line.starts_with("name:")) {
                auto name = strip_quotes(trim(*v));
                if (!name.empty()) add_weight(containers, std::string(name), 4);
            }
        }
        auto t = trim(line);
        if (!t.starts_with("container_name:")) continue;
        auto name = strip_quotes(trim(t.substr(15)));
        // The same key weighs 4 where a compose file declares it and 2 in other files, such as a
        // readme quoting one.
        if (!name.empty()) add_weight(containers, std::string(name), compose ? 4 : 2);
    }
}

// Splits the text into runs of unit-name characters and keeps those ending in ".service". A slash
// ends a run, so "/etc/systemd/system/shop.service" yields "shop.service". A unit with one of the
// project's tokens weighs 3 in any file; one without is kept, at 2, only from a deploy-related
// file.
void scan_units(std::string_view content, bool deploy, const WalkCtx& cx) {
    auto word_char = [](char c) { return is_alnum(c) || c == '@' || c == '.' || c == '_' || c == '-'; };
    std::size_t i = 0;
    while (i < content.size()) {
        if (!word_char(content[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < content.size() && word_char(content[j])) ++j;
        std::string_view word = content.substr(i, j - i);
        i = j;
        if (!word.ends_with(".service")) continue;
        auto stem = word.substr(0, word.size() - 8);
        if (stem.size() < 3 || is_system_unit(word) || word.starts_with(".") ||
            stem.find("..") != std::string_view::npos)
            continue;
        if (mentions_token(stem, cx.tokens))
            add_weight(cx.out.units, std::string(word), 3);
        else if (deploy)
            add_weight(cx.out.units, std::string(word), 2);
    }
}

bool is_system_path(std::string_view p) {
    for (std::string_view loc :
         {"/etc/systemd", "/etc/os-release", "/etc/passwd", "/etc/hosts", "/etc/ssl", "/etc/letsencrypt", "/etc/apt",
          "/etc/sudoers", "/var/lib/docker", "/var/lib/apt", "/var/lib/dpkg", "/etc/nginx/nginx.conf",
          "/etc/resolv.conf", "/etc/fstab", "/etc/sysctl"}) {
        if (p == loc) return true;
        // Requires a boundary after the prefix: "/etc/hosts.allow" matches "/etc/hosts" through
        // the dot, while "/etc/hostsdata" does not match.
        if (p.starts_with(loc) && p.size() > loc.size() && (p[loc.size()] == '/' || p[loc.size()] == '.'))
            return true;
    }
    return false;
}

bool belongs_to_other(std::string_view path, const std::vector<std::string>& other_words) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto seg = path.substr(start, end - start);
        if (!seg.empty()) {
            auto n = normalize_token(seg);
            // Compares whole segments, unlike mentions_token: with the word "shop",
            // "/opt/shop/data" belongs to the other project but "/opt/shopping" does not.
            if (std::find(other_words.begin(), other_words.end(), n) != other_words.end()) return true;
        }
        start = end + 1;
    }
    return false;
}

// Picks absolute server paths out of free text. A candidate must lie under one of the listed
// roots, name something below it and be no system path; then tokens, other projects' words and the
// file's kind decide its weight.
void scan_paths(std::string_view content, bool deploy, const WalkCtx& cx) {
    auto run_char = [](char c) {
        return is_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '@' || c == '+';
    };
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '/') continue;
        if (i > 0) {
            char b = content[i - 1];
            if (is_alnum(b) || b == '$' || b == '.' || b == '/' || b == ':' || b == '~') continue;
        }
        std::size_t j = i;
        while (j < content.size() && run_char(content[j])) ++j;
        std::string_view cand = content.substr(i, j - i);
        while (!cand.empty() && cand.back() == '.') cand.remove_suffix(1);
        if (cand.size() < 5 || cand.find("//") != std::string_view::npos || cand.find("..") != std::string_view::npos)
            continue;
        bool kept = false;
        for (std::string_view pre : {"/opt/", "/srv/", "/var/www/", "/var/lib/", "/etc/", "/usr/local/bin/",
                                     "/usr/local/lib/", "/usr/local/share/", "/home/"})
            if (cand.starts_with(pre) && cand.size() > pre.size()) kept = true;
        if (!kept || is_system_path(cand)) continue;
        while (!cand.empty() && cand.back() == '/') cand.remove_suffix(1);
        // The order matters: a path with an own token is kept even when a segment also names
        // another project. The whole path is normalised, so a token may span a slash:
        // "/srv/web/shop" becomes "srvwebshop" and contains "webshop".
        if (mentions_token(cand, cx.tokens))
            add_weight(cx.out.paths, std::string(cand), 3);
        else if (belongs_to_other(cand, cx.other_words))
            continue;
        else if (deploy && starts_any(cand, {"/opt/", "/srv/", "/var/www/", "/home/"}))
            add_weight(cx.out.paths, std::string(cand), 2);
    }
}

void scan_file(const std::string& rel, const std::string& name, std::string_view content, const WalkCtx& cx) {
    auto rel_lower = projects::fsio::to_lower_utf8(rel);
    auto name_lower = projects::fsio::to_lower_utf8(name);
    bool deploy = deploy_related(rel_lower, name_lower);
    bool compose = name.starts_with("docker-compose") || name.starts_with("compose.");
    auto dot = name.rfind('.');
    // A unit file in the project is a declaration, so its own name gets 4, above the 3 or 2 that
    // mentions of it in text can get.
    if (dot != std::string::npos && ascii_lower(name.substr(dot + 1)) == "service" && !is_system_unit(name))
        add_weight(cx.out.units, name, 4);
    scan_containers(content, compose, cx.out.containers);
    scan_units(content, deploy, cx);
    scan_paths(content, deploy, cx);
}

void walk_project(const fs::path& real_root, const WalkCtx& cx) {
    if (real_root.empty()) return;
    static const std::array<std::string_view, 13> skip{"node_modules", "target", ".git",   "graphify-out", "vendor",
                                                       ".venv",        "venv",   "build",  ".next",        "__pycache__",
                                                       ".gradle",      "bin",    "obj"};
    walk::Options opts;
    opts.hidden = true;
    opts.git_global = true;
    opts.max_depth = kMaxDepth;
    // Matches a folder's exact name at any depth, so dependency and build folders are not entered
    // and their files do not use up the read limit.
    opts.enter_dir = [&](const walk::Entry& e) {
        auto name = e.path.filename().string();
        return std::find(skip.begin(), skip.end(), name) == skip.end();
    };
    int read = 0;
    try {
        walk::walk(real_root, opts, [&](const walk::Entry& e) {
            if (read >= kMaxFilesRead) return false;
            if (e.is_dir || e.is_symlink || !e.is_file) return true;
            auto name = lossy_utf8(e.path.filename().string());
            if (!is_read_kind(name)) return true;
            // The walk supplies only names; the file is opened anew beneath the root, so a name
            // that changed into a link since the listing is still handled there.
            auto text = read_text_beneath(real_root, e.rel);
            if (!text) return true;
            ++read;
            scan_file(e.rel, name, *text, cx);
            return true;
        });
    } catch (...) {
        // A folder that cannot be walked says nothing; what was gathered before stays.
    }
}

}  // namespace

void add_weight(WeightMap& m, const std::string& key, std::uint8_t weight) {
    auto [it, inserted] = m.emplace(key, weight);
    // A find's weight does not depend on the order in which files are walked, because a smaller
    // weight never replaces a larger one.
    if (!inserted) it->second = std::max(it->second, weight);
}

LinkHintCache::LinkHintCache(Clock now) : now_(std::move(now)) {}

std::optional<LinkHintCache::Entry> LinkHintCache::fresh(const std::string& key) const {
    // The clock is asked before the lock is taken, so a caller's clock function does not run under
    // the mutex. An entry stored in between has a negative age and counts as fresh.
    auto t = now_();
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(t - it->second.stored).count() > kFreshSeconds)
        return std::nullopt;
    return it->second;
}

bool LinkHintCache::all_fresh(const std::vector<std::string>& keys) const {
    auto t = now_();
    std::lock_guard lk(mu_);
    // Checks all keys under one lock, so the answer describes a single moment. An empty list gives
    // true.
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
        auto it = map_.find(key);
        return it != map_.end() &&
               std::chrono::duration_cast<std::chrono::seconds>(t - it->second.stored).count() <= kFreshSeconds;
    });
}

void LinkHintCache::store(const std::string& key, Entry e) {
    std::lock_guard lk(mu_);
    map_.insert_or_assign(key, std::move(e));
}

std::string normalize_token(std::string_view s) {
    std::string out;
    for (char c : s)
        if (is_alnum(c)) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
}

bool mentions_token(std::string_view text, const std::vector<std::string>& tokens) {
    auto n = normalize_token(text);
    // An empty token would match every text; identity_tokens prevents that by its minimum length.
    return std::any_of(tokens.begin(), tokens.end(), [&](const auto& t) { return n.find(t) != std::string::npos; });
}

bool is_system_unit(std::string_view unit) {
    while (unit.ends_with(".service")) unit.remove_suffix(8);
    unit = unit.substr(0, unit.find('@'));
    static const std::array<std::string_view, 33> names{
        "docker",           "containerd",       "nginx",            "apache2",  "httpd",     "caddy",   "ssh",
        "sshd",             "cron",             "crond",            "ufw",      "firewalld", "fail2ban", "mysql",
        "mariadb",          "postgresql",       "redis",            "redis-server", "mongod", "php-fpm", "network",
        "networking",       "rsyslog",          "systemd-resolved", "systemd-networkd", "systemd-journald", "snapd",
        "multi-user",       "getty",            "certbot",          "postfix",  "dovecot",   ""};
    // Stems this short count as system units, so the scans pass them over.
    if (unit.size() < 3) return true;
    // Compares the whole name, so a project's "nginx-proxy" is not taken for nginx.
    if (std::find(names.begin(), names.end() - 1, unit) != names.end() - 1) return true;
    return starts_any(unit, {"systemd-", "user", "getty"});
}

namespace {
// Including the path means that a project moved to another folder misses the cache and is walked
// again.
std::string hint_key(const ProjectRef& project) { return project.id + "|" + project.path; }
}  // namespace

// Describes only the moment of the call: an entry can grow stale before read_local_hints looks it
// up, which then walks after all.
bool hints_walked(const LinkHintCache& cache, const std::vector<ProjectRef>& projects) {
    std::vector<std::string> keys;
    keys.reserve(projects.size());
    for (const auto& p : projects) keys.push_back(hint_key(p));
    return cache.all_fresh(keys);
}

std::vector<LocalHints> read_local_hints(LinkHintCache& cache, const std::vector<ProjectRef>& projects) {
    std::vector<LocalHints> out(projects.size());
    std::vector<fs::path> roots(projects.size());
    std::vector<std::vector<std::string>> own_tokens(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) {
        auto& h = out[i];
        h.folder = folder_of(projects[i].path);
        std::error_code ec;
        auto real = fs::canonical(projects[i].path, ec);
        // The root stays empty when the path cannot be resolved or is no folder; the later steps
        // take that as nothing to read.
        if (!ec && fs::is_directory(real, ec) && !ec) roots[i] = real;
        if (!roots[i].empty()) {
            if (auto cfg = read_text_beneath(roots[i], ".git/config")) h.git_url = git_origin_url(*cfg);
        }
        h.names = manifest_names(roots[i]);
        h.tokens = identity_tokens(projects[i], h.folder, h.names);
        // A copy, because a cache hit below replaces h.tokens, while other projects must be
        // compared with the tokens just computed.
        own_tokens[i] = h.tokens;
    }
    for (std::size_t i = 0; i < projects.size(); ++i) {
        auto& h = out[i];
        std::string key = hint_key(projects[i]);
        if (auto hit = cache.fresh(key)) {
            // The cached tokens replace the fresh ones so that they match the weights, which were
            // computed with them. Names, folder and git url are not cached and stay as just read.
            h.tokens = std::move(hit->tokens);
            h.paths = std::move(hit->paths);
            h.units = std::move(hit->units);
            h.containers = std::move(hit->containers);
            continue;
        }
        std::vector<std::string> other_words;
        for (std::size_t k = 0; k < projects.size(); ++k) {
            if (k == i) continue;
            for (const auto& w : own_tokens[k])
                if (!std::binary_search(h.tokens.begin(), h.tokens.end(), w)) other_words.push_back(w);
        }
        LinkHintCache::Entry entry;
        entry.tokens = h.tokens;
        walk_project(roots[i], WalkCtx{h.tokens, other_words, entry});
        h.paths = entry.paths;
        h.units = entry.units;
        h.containers = entry.containers;
        // Stamped after the walk, so a long walk does not use up the entry's lifetime. A project
        // without a usable root is stored too, with empty maps, and is not tried again until that
        // entry is stale.
        entry.stored = cache.now();
        cache.store(key, std::move(entry));
    }
    return out;
}

}  // namespace th::deploy
