#include "ext/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "ext/archive.hpp"
#include "ext/overview.hpp"
#include "ext/plugin.hpp"
#include "ext/skills.hpp"
#include "ext/state.hpp"
#include "platform/folders.hpp"
#include "projects/services.hpp"

extern char** environ;

namespace th::ext {

namespace fs = std::filesystem;

namespace {

// A clone is hostile: links become plain files holding their target, so nothing read from it later
// can lead outside it, and no hook, file-system monitor or submodule of any configuration runs.
std::vector<std::string> git_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-c", "core.symlinks=false",   "-c", "core.hooksPath=/dev/null",
                                  "-c", "core.fsmonitor=false",  "-c", "submodule.recurse=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string lowered(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool inside(const fs::path& candidate, const fs::path& outer) {
    auto a = outer.begin(), b = candidate.begin();
    for (; a != outer.end(); ++a, ++b)
        if (b == candidate.end() || *a != *b) return false;
    return true;
}

void replace_text(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

constexpr std::string_view kNpmConfigPrefix = "thb-npmrc-";

// A configuration is a few lines; anything larger is no configuration.
constexpr std::size_t kNpmConfigLimit = 1 << 20;

// The text of the user's ~/.npmrc, or empty when it is missing or no regular file of at most the limit.
// A FIFO or a device there would hold the read forever or never end, so only a regular file is opened
// (a link to one, as dot-file managers make, counts) and its kind checked again once open.
std::string read_user_npmrc(const fs::path& file) {
    struct stat sb{};
    if (::stat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return {};
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && static_cast<std::uint64_t>(sb.st_size) <= kNpmConfigLimit) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                text.clear();
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > kNpmConfigLimit) {
                text.clear();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The user's own npm configuration (~/.npmrc: registry, proxy, certificates, tokens) without its
// allow-scripts lines, in a file of our own that only the user may read, removed when the object goes.
// The file is locked for as long as it exists, so that a start-up of this program (another instance of
// the user's) tells a live copy from one a killed run left behind; it is made unnamed, locked and
// filled first and only then given its name. Empty path when the file could not be written.
class UserNpmConfig {
  public:
    UserNpmConfig() {
        std::string text;
        if (auto home = platform::home_dir()) text = read_user_npmrc(*home / ".npmrc");
        std::string kept;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (lowered(std::string(trim_unicode(line))).rfind("allow-scripts", 0) == 0) continue;
            kept += line + "\n";
        }
        std::error_code ec;
        fs::path dir = fs::temp_directory_path(ec);
        if (ec) return;
        fs::path file = dir / (std::string(kNpmConfigPrefix) + new_uuid());
        bool named = false;
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // A file system without unnamed files: the name exists unlocked for a moment.
            fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0) return;
            named = true;
        }
        bool ok = ::flock(fd_, LOCK_EX) == 0 && write_all(fd_, kept);
        if (ok && !named) {
            std::string self = "/proc/self/fd/" + std::to_string(fd_);
            ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0;
            named = ok;
        }
        if (!ok) {
            if (named) ::unlink(file.c_str());
            ::close(fd_);
            fd_ = -1;
            return;
        }
        path_ = file;
    }
    ~UserNpmConfig() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    UserNpmConfig(const UserNpmConfig&) = delete;
    UserNpmConfig& operator=(const UserNpmConfig&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    int fd_ = -1;
};

// A plugin's own .npmrc would be npm's project configuration, which outranks the user's: it could send
// every request, with the user's registry token, through a proxy of its choosing, or trust its own
// certificates. It is moved aside under a fresh name while npm runs and put back afterwards.
class ProjectNpmConfigAside {
  public:
    explicit ProjectNpmConfigAside(const fs::path& plugin) : original_(plugin / ".npmrc") {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(original_, ec))) return;
        fs::path aside = plugin / (".npmrc-" + new_uuid());
        fs::rename(original_, aside, ec);
        if (ec) {
            error_ = ec.message();
            return;
        }
        aside_ = aside;
    }
    ~ProjectNpmConfigAside() {
        std::error_code ec;
        if (!aside_.empty() && !fs::exists(fs::symlink_status(original_, ec))) fs::rename(aside_, original_, ec);
    }
    ProjectNpmConfigAside(const ProjectNpmConfigAside&) = delete;
    ProjectNpmConfigAside& operator=(const ProjectNpmConfigAside&) = delete;
    // Why the file could not be moved; empty when it is out of npm's way.
    const std::string& error() const { return error_; }

  private:
    fs::path original_, aside_;
    std::string error_;
};

// npm settings that no package or configuration file may change. A git dependency is prepared by a
// nested npm that takes its settings from the environment and from the dependency's own .npmrc, never
// from our command line, so they travel in the environment, which outranks every configuration file
// (the user's, the global one and a project's .npmrc at every depth). npm reads any letter case and
// takes the later of two spellings: every variable that npm would read as one of these goes, and both
// usual spellings come back with our value. The user configuration is our filtered copy (none when it
// could not be written), git is the git on PATH, and nothing is installed globally or handed Node
// options by a package.
// npm runs git for git dependencies and their submodules: those runs get the protocol policy of every
// git run of the program, which outranks any git configuration, so a submodule address naming a
// transport helper (ext::<command>) runs nothing.
// `pins` adds settings (named as in the environment, after "npm_config_") that are fixed the same way.
std::map<std::string, std::string> npm_env(const fs::path& user_config, std::vector<std::string>& unset,
                                           const std::map<std::string, std::string>& pins = {}) {
    std::map<std::string, std::string> fixed{
        {"ignore_scripts", "true"},
        {"userconfig", user_config.empty() ? std::string("/dev/null") : user_config.string()},
        {"git", "git"},
        {"global", "false"},
        {"location", "user"},
    };
    fixed.insert(pins.begin(), pins.end());
    // NODE_OPTIONS of npm's children comes from this setting; the user's own options stay.
    const char* node_options = std::getenv("NODE_OPTIONS");
    fixed["node_options"] = node_options && *node_options ? node_options : "--no-deprecation";
    static const char* const kDropped[] = {"allow_scripts", "dangerously_allow_all_scripts"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::string name(kv.substr(0, kv.find('=')));
        std::string key = lowered(name);
        std::replace(key.begin(), key.end(), '-', '_');
        if (key.rfind("npm_config_", 0) != 0) continue;
        key.erase(0, 11);
        if (fixed.count(key) || std::find(std::begin(kDropped), std::end(kDropped), key) != std::end(kDropped))
            unset.push_back(name);
    }
    std::map<std::string, std::string> env = projects::git_env();
    for (const auto& [key, value] : fixed) {
        std::string upper = "NPM_CONFIG_" + key;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        env["npm_config_" + key] = value;
        env[upper] = value;
    }
    return env;
}

// Where npm connects and what it trusts, as the user's settings or npm's defaults have it (`settings`:
// what "npm config list --json" printed with no project settings in the way), to be pinned in the
// environment. A git dependency with scripts is prepared by a nested npm in its own folder, whose .npmrc
// would otherwise outrank the user's settings there: that npm has the user's token too. npm takes no
// empty value from the environment, so "no proxy" is `false` (npm then still honours the proxy
// variables of the user's environment) and "no exceptions" a list that names no host. Certificates the
// user does not set cannot be pinned this way; with the proxies and the registry fixed they only matter
// to whoever already sits on the way to the user's registry. Empty when the text is no such listing.
std::map<std::string, std::string> network_pins(const std::string& settings_json) {
    Json settings;
    try {
        settings = Json::parse(settings_json);
    } catch (...) {
        return {};
    }
    if (!settings.is_object() || !settings.contains("registry") || !settings["registry"].is_string()) return {};
    auto text = [&](const char* key, const char* separator) {
        std::string out;
        auto it = settings.find(key);
        if (it == settings.end()) return out;
        if (it->is_string()) return it->get<std::string>();
        if (!it->is_array()) return out;
        for (const auto& v : *it) {
            if (!v.is_string() || v.get<std::string>().empty()) continue;
            if (!out.empty()) out += separator;
            out += v.get<std::string>();
        }
        return out;
    };
    std::map<std::string, std::string> pins{{"registry", settings["registry"].get<std::string>()}};
    pins["proxy"] = text("proxy", "");
    pins["https_proxy"] = text("https-proxy", "");
    for (const char* key : {"proxy", "https_proxy"})
        if (pins[key].empty()) pins[key] = "false";
    if (settings.contains("strict-ssl") && settings["strict-ssl"].is_boolean())
        pins["strict_ssl"] = settings["strict-ssl"].get<bool>() ? "true" : "false";
    std::string noproxy = text("noproxy", ",");
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(var);
        if (noproxy.empty() && v && *v) noproxy = v;
    }
    pins["noproxy"] = noproxy.empty() ? "," : noproxy;
    for (const auto& [key, separator] : {std::pair{"ca", "\n\n"}, std::pair{"cafile", ""}}) {
        std::string value = text(key, separator);
        if (!value.empty()) pins[key] = value;
    }
    // The user's scoped registries; a scope npm would read back differently from the environment
    // (an underscore in its name) is left to the user's file.
    for (const auto& [key, value] : settings.items()) {
        if (key.size() < 2 || key[0] != '@' || !value.is_string() || key.find('_') != std::string::npos) continue;
        auto colon = key.find(':');
        if (colon == std::string::npos || key.compare(colon, std::string::npos, ":registry") != 0) continue;
        std::string name = lowered(key);
        std::replace(name.begin(), name.end(), '-', '_');
        pins[name] = value.get<std::string>();
    }
    return pins;
}

bool failing_warning(const std::string& w) {
    for (const char* needle : {"timed out", "spawn", "not found", "No such file or directory"})
        if (w.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

void remove_leftover_npm_configs() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        struct stat held{}, named{};
        if (file.filename().string().rfind(kNpmConfigPrefix, 0) != 0 || ::lstat(file.c_str(), &named) != 0 ||
            !S_ISREG(named.st_mode))
            continue;
        int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        // A live install holds its copy locked; a stranger's file, a link or anything but a plain file
        // is not ours to remove; nor is a name that meanwhile stands for another file.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(file.c_str(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(file.c_str());
        ::close(fd);
    }
}

Json InstallReport::to_json() const {
    return Json{{"kind", kind},   {"id", id},         {"name", name},         {"ok", ok},
                {"tools", tools}, {"skills", skills}, {"warnings", warnings}, {"unsupported", unsupported}};
}

Json reports_json(const std::vector<InstallReport>& reports) {
    Json out = Json::array();
    for (const auto& r : reports) out.push_back(r.to_json());
    return out;
}

std::string run_git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                    std::chrono::milliseconds timeout) {
    ProcOutput out;
    try {
        out = run_with_timeout("git", git_argv(args), cwd, timeout, projects::git_env());
    } catch (const AppError& e) {
        throw error_code(codes::GIT_REQUIRED, e.detail());
    }
    if (out.code && *out.code == 0) return out.out;
    throw error_msg("git " + (args.empty() ? std::string() : args[0]) + ": " +
                    truncate_output(trim_unicode(out.err), 500));
}

std::vector<std::string> clone_args(const std::string& url, const std::string& branch, const fs::path& dest) {
    if (!projects::git_address_allowed(url)) throw error_code(codes::UNSUPPORTED_SOURCE);
    std::vector<std::string> args{"clone", "--no-checkout", "--depth", "1"};
    if (!branch.empty()) args.insert(args.end(), {"--branch", branch});
    args.insert(args.end(), {"--", url, dest.string()});
    return args;
}

void check_out_clone(const fs::path& repo, std::chrono::milliseconds timeout) {
    // Attributes of the repository's own files may name filter drivers that a configuration defines
    // (a user's, or a planted one): in the clone's own attributes file, which outranks them all, every
    // path has none.
    fs::path info = repo / ".git" / "info";
    ensure_dir(info);
    std::ofstream out(info / "attributes", std::ios::binary | std::ios::trunc);
    out << "* -filter\n";
    out.close();
    if (!out) throw AppError::io("cannot write " + (info / "attributes").string());
    run_git({"checkout", "-q", "--force", "HEAD"}, repo, timeout);
}

bool is_git_address(std::string_view t) {
    return t.rfind("https://", 0) == 0 || t.rfind("http://", 0) == 0 || t.rfind("git@", 0) == 0;
}

GitSource split_git_source(const std::string& text) {
    GitSource g{text, "", ""};
    auto tree = text.find("/tree/");
    bool known_host = text.find("github.com") != std::string::npos || text.find("gitlab.com") != std::string::npos;
    if (tree == std::string::npos || !known_host) return g;
    g.url = text.substr(0, tree);
    std::string rest = text.substr(tree + 6);
    auto slash = rest.find('/');
    g.branch = rest.substr(0, slash);
    if (slash != std::string::npos) {
        g.subfolder = rest.substr(slash + 1);
        while (!g.subfolder.empty() && g.subfolder.back() == '/') g.subfolder.pop_back();
    }
    return g;
}

std::string redact_userinfo(const std::string& text) {
    auto scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    auto start = scheme + 3;
    auto end = text.find_first_of("/?#", start);
    auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return text;
    return text.substr(0, start) + "***" + text.substr(at);
}

Staging::Staging(ExtEnv env) : path_(env.root.resolve(env.st) / ".staging" / new_uuid()) {
    ensure_dir(path_);
}

Staging::~Staging() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> copy_found_extensions(ExtEnv env, const std::string& kind, const fs::path& folder) {
    if (kind != "skill" && kind != "plugin") throw error_msg("bad kind");
    std::vector<fs::path> candidates;
    std::vector<std::string> ids;
    if (kind == "skill") {
        if (find_skill_file(folder)) {
            candidates.push_back(folder);
        } else {
            for (const auto& p : walk_folder(folder, 5)) {
                if (!is_dir(p) || !find_skill_file(p)) continue;
                bool nested = std::any_of(candidates.begin(), candidates.end(),
                                          [&](const fs::path& c) { return inside(p, c); });
                if (!nested) candidates.push_back(p);
            }
        }
        if (candidates.empty()) throw error_code(codes::NO_SKILL_FOUND);
        for (const auto& c : candidates) {
            auto file = find_skill_file(c);
            if (!file) throw AppError::io("skill file vanished: " + c.string());
            FrontMatter fm = parse_front_matter(read_utf8_file(*file));
            std::string id = trim_unicode(fm.name).empty() ? slugify(c.filename().string()) : slugify(fm.name);
            replace_dir(c, env.skills_dir() / id);
            ids.push_back(id);
        }
        return ids;
    }
    if (is_plugin_folder(folder)) {
        candidates.push_back(folder);
    } else {
        std::vector<fs::path> found;
        for (const auto& p : walk_folder(folder, 3))
            if (is_dir(p) && is_plugin_folder(p)) found.push_back(p);
        std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
        });
        for (const auto& p : found) {
            bool nested = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const fs::path& c) { return inside(p, c); });
            if (!nested) candidates.push_back(p);
        }
    }
    if (candidates.empty()) throw error_code(codes::NO_PLUGIN_FOUND);
    for (const auto& c : candidates) {
        auto rec = load_plugin(c);
        if (!rec) throw error_code(codes::NO_PLUGIN_FOUND);
        std::string id = slugify(rec->name);
        replace_dir(c, env.plugins_dir() / id);
        ids.push_back(id);
    }
    return ids;
}

std::uint64_t convert_claude_items(const fs::path& plugin) {
    struct Row {
        const char* folder;
        const char* prefix;
        const char* label;
    };
    static const Row kRows[] = {{"commands", "cmd", "Command"}, {"agents", "agent", "Agent role"}};
    std::uint64_t count = 0;
    for (const auto& row : kRows) {
        std::error_code ec;
        fs::directory_iterator it(plugin / row.folder, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& file = it->path();
            if (file.extension() != ".md" || !is_file(file)) continue;
            std::string text;
            try {
                text = read_utf8_file(file);
            } catch (...) {
                continue;
            }
            std::string stem = file.stem().string();
            FrontMatter fm = parse_front_matter(text);
            std::string id = std::string(row.prefix) + "-" + slugify(fm.name.empty() ? stem : fm.name);
            fs::path dir = plugin / "skills" / id;
            if (fs::exists(fs::symlink_status(dir, ec))) continue;
            std::string description = trim_unicode(fm.description).empty()
                                          ? std::string(row.label) + " \u201C" + stem + "\u201D from this plugin."
                                          : fm.description;
            replace_text(description, "\n", " ");
            replace_text(description, ":", " -");
            std::string body = trim_unicode(fm.body).empty() ? text : fm.body;
            std::string out = "---\nname: " + id + "\ndescription: " + description + "\n---\n\n" + row.label +
                              " imported from Claude Code (`" + row.folder + "/" + stem +
                              ".md`). `$ARGUMENTS` means the user's request.\n\n" + body + "\n";
            fs::create_directories(dir, ec);
            if (ec) continue;
            std::ofstream f(dir / "SKILL.md", std::ios::binary | std::ios::trunc);
            f.write(out.data(), static_cast<std::streamsize>(out.size()));
            f.close();
            if (f) ++count;
        }
    }
    return count;
}

std::vector<std::string> unsupported_parts(const fs::path& plugin) {
    std::vector<std::string> out;
    if (is_dir(plugin / "hooks") || is_file(plugin / "hooks.json") || is_file(plugin / ".claude-plugin" / "hooks.json"))
        out.push_back("hooks");
    if (is_dir(plugin / "output-styles")) out.push_back("output-styles");
    if (is_dir(plugin / "statusline")) out.push_back("statusline");
    return out;
}

std::vector<std::string> install_dependencies(const fs::path& plugin, const InstallOptions& opts) {
    if (!is_file(plugin / "package.json") || is_dir(plugin / "node_modules")) return {};
    try {
        Json pkg = Json::parse(read_utf8_file(plugin / "package.json"));
        if (!pkg.is_object() || !pkg.contains("dependencies") || !pkg["dependencies"].is_object() ||
            pkg["dependencies"].empty())
            return {};
    } catch (...) {
        return {};
    }
    std::vector<std::string> warnings;
    ProjectNpmConfigAside aside(plugin);
    if (!aside.error().empty()) return {"npm: the plugin's .npmrc could not be set aside: " + aside.error()};
    UserNpmConfig user;
    std::vector<std::string> args{is_file(plugin / "package-lock.json") ? "ci" : "install", "--omit=dev",
                                  "--ignore-scripts", "--no-audit", "--no-fund"};
    if (!user.path().empty()) args.insert(args.end(), {"--userconfig", user.path().string()});
    try {
        std::vector<std::string> unset;
        auto env = npm_env(user.path(), unset);
        std::vector<std::string> list{"config", "list", "--json"};
        if (!user.path().empty()) list.insert(list.end(), {"--userconfig", user.path().string()});
        auto settings = run_with_timeout(opts.npm_program, list, plugin, opts.npm_timeout, env,
                                         std::chrono::milliseconds(10), unset, 1 << 20);
        if (settings.code && *settings.code == 0) {
            unset.clear();
            env = npm_env(user.path(), unset, network_pins(settings.out));
        }
        auto out = run_with_timeout(opts.npm_program, args, plugin, opts.npm_timeout, env,
                                    std::chrono::milliseconds(10), unset);
        if (!out.code || *out.code != 0) warnings.push_back("npm: " + truncate_output(out.err, 300));
    } catch (const AppError& e) {
        const std::string& t = e.detail();
        if (t.size() >= 11 && t.compare(t.size() - 11, 11, ": timed out") == 0) {
            warnings.push_back("npm install timed out");
        } else {
            auto colon = t.find(": ");
            warnings.push_back("npm not available: " + (colon == std::string::npos ? t : t.substr(colon + 2)));
        }
    }
    return warnings;
}

std::vector<InstallReport> install_folder(ExtEnv env, const std::string& kind, const fs::path& folder,
                                          Provenance base, bool enable, bool verify, const InstallOptions& opts) {
    auto ids = env.st.exec.blocking([&] { return copy_found_extensions(env, kind, folder); });
    std::vector<InstallReport> reports;
    for (const auto& id : ids) {
        fs::path dir = (kind == "skill" ? env.skills_dir() : env.plugins_dir()) / id;
        InstallReport r;
        r.kind = kind;
        r.id = r.name = id;
        if (kind == "plugin") {
            r.skills = convert_claude_items(dir);
            r.unsupported = unsupported_parts(dir);
            for (auto& w : install_dependencies(dir, opts)) r.warnings.push_back(std::move(w));
        }
        Provenance p = base;
        std::string now = now_rfc3339();
        if (p.installed_at.empty()) p.installed_at = now;
        p.updated_at = now;
        try {
            write_provenance(dir, p);
        } catch (const AppError& e) {
            r.warnings.push_back("provenance: " + e.display());
        }
        std::optional<ExtState> stored;
        try {
            auto db = env.st.db.lock();
            stored = read_ext_state(db.conn(), kind, id);
        } catch (...) {
        }
        if (!stored) {
            ExtState s = ExtState::default_for(kind);
            s.enabled = enable;
            try {
                save_ext_state(env.st, kind, id, s);
            } catch (...) {
            }
        }
        if (kind == "plugin") {
            auto rec = load_plugin(dir);
            if (!rec) {
                r.ok = false;
                r.warnings.push_back("plugin could not be loaded");
            } else {
                r.name = rec->name;
                r.skills = rec->skill_folders.size();
                r.warnings.insert(r.warnings.end(), rec->errors.begin(), rec->errors.end());
                if (!verify) {
                    r.tools = rec->tools.size();
                } else if (!rec->mcp_servers.empty() || !rec->tools.empty()) {
                    try {
                        Json test = plugin_test(env, id, opts.mcp);
                        r.tools = test["tools"].size();
                        for (const auto& e : test["errors"]) r.warnings.push_back(e.is_string() ? e.get<std::string>() : "");
                    } catch (const AppError& e) {
                        r.warnings.push_back(e.display());
                    }
                }
            }
        }
        if (r.ok && std::any_of(r.warnings.begin(), r.warnings.end(), failing_warning)) r.ok = false;
        reports.push_back(std::move(r));
    }
    return reports;
}

std::vector<InstallReport> install_from_source(ExtEnv env, const std::string& kind, const std::string& source,
                                               const InstallOptions& opts) {
    std::string cleaned = trim_quotes(source);
    if (!is_git_address(cleaned)) projects::check_full_path(cleaned);
    Staging staging(env);
    Provenance base;
    base.source = cleaned;
    base.origin = "local";
    fs::path item;
    if (is_git_address(cleaned)) {
        base.origin = "git";
        GitSource g = split_git_source(cleaned);
        fs::path repo = staging.path() / "repo";
        const auto clone = git_argv(clone_args(g.url, g.branch, repo));
        ProcOutput out;
        try {
            out = run_with_timeout("git", clone, std::nullopt, opts.git_timeout, projects::git_env());
        } catch (const AppError& e) {
            throw error_code(codes::GIT_REQUIRED, e.detail());
        }
        if (!out.code || *out.code != 0) throw error_msg("git clone failed: " + truncate_output(out.err, 600));
        check_out_clone(repo, opts.git_timeout);
        item = g.subfolder.empty() ? repo : projects::resolve_within_root(repo, g.subfolder);
        if (!is_dir(item)) throw error_msg("folder not found in repository: " + g.subfolder);
        try {
            base.sha = std::string(trim_unicode(run_git({"rev-parse", "HEAD"}, repo, opts.git_timeout)));
        } catch (const AppError&) {
        }
    } else {
        std::error_code ec;
        fs::path p(cleaned);
        base.source_path = cleaned;
        if (!cleaned.empty() && fs::is_directory(p, ec)) {
            item = p;
        } else if (!cleaned.empty() && fs::is_regular_file(p, ec)) {
            std::string name = lowered(p.filename().string());
            std::string ext = lowered(p.extension().string());
            static const char* const kArchives[] = {".zip", ".tar", ".tgz", ".gz", ".bz2", ".xz", ".skill", ".plugin"};
            if (name == "skill.md" || name == "plugin.json") {
                if (!p.has_parent_path()) throw error_msg("bad path");
                item = p.parent_path();
            } else if (std::find(std::begin(kArchives), std::end(kArchives), ext) != std::end(kArchives)) {
                item = staging.path() / "archive";
                extract_archive(p, item);
            } else {
                throw error_code(codes::UNSUPPORTED_SOURCE);
            }
        } else {
            throw error_code(codes::SOURCE_NOT_FOUND);
        }
    }
    base.hash = env.st.exec.blocking([&] { return hash_folder(item); });
    return install_folder(env, kind, item, base, true, true, opts);
}

void log_install(AppState& st, const std::vector<InstallReport>& reports, std::string message,
                 std::string details) {
    std::string failing;
    for (const auto& r : reports) {
        if (r.ok) continue;
        for (const auto& w : r.warnings) failing += "\n" + r.id + ": " + w;
    }
    if (std::all_of(reports.begin(), reports.end(), [](const InstallReport& r) { return r.ok; })) {
        log_activity(st, "success", "ai", std::move(message), std::move(details));
    } else {
        log_activity(st, "warning", "ai", std::move(message), details + failing);
    }
}

}  // namespace th::ext
