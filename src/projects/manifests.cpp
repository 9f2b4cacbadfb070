/*
 * Gathers what a project folder's package manifests say into one JSON object. Each reader loads
 * its file through read_manifest_text, picks out a few fields and returns null when the file
 * cannot be used, and read_manifests drops the nulls and sorts the keys at the end. JSON and TOML
 * go through real parsers, while pubspec.yaml, requirements.txt and go.mod are scanned line by
 * line for just the shapes needed here. The readers share no state, so their order does not
 * matter.
 */
#include "projects/manifests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <toml++/toml.h>
#include <vector>

#include "core/text.hpp"
#include "projects/stack.hpp"

namespace th::projects {

namespace fs = std::filesystem;

namespace {

// 32 MiB, or 33554432 bytes; a file of exactly this size is still read.
constexpr std::size_t kManifestCap = 32u * 1024 * 1024;

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool exists_at(const fs::path& dir, std::string_view rel) {
    std::error_code ec;
    return fs::exists(dir / rel, ec);
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim_copy(std::string_view s) { return std::string(trim_unicode(s)); }

// The empty object stands in only for a missing key or a root that is not an object. A value that
// is present comes back as it is, even if it is not an object.
Json object_or_empty(const Json& root, const char* key) {
    if (root.is_object()) {
        auto it = root.find(key);
        if (it != root.end()) return *it;
    }
    return Json::object();
}

Json value_or_null(const Json& root, const char* key) {
    if (root.is_object()) {
        auto it = root.find(key);
        if (it != root.end()) return *it;
    }
    return nullptr;
}

// A missing file and malformed JSON both end as nullopt, so callers need only one test.
std::optional<Json> parse_json_file(const fs::path& file) {
    auto text = read_manifest_text(file);
    if (!text) return std::nullopt;
    try {
        return Json::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json read_npm(const fs::path& dir) {
    auto root = parse_json_file(dir / "package.json");
    if (!root) return nullptr;
    Json out = Json::object();
    out["name"] = value_or_null(*root, "name");
    out["version"] = value_or_null(*root, "version");
    out["scripts"] = object_or_empty(*root, "scripts");
    out["dependencies"] = object_or_empty(*root, "dependencies");
    out["devDependencies"] = object_or_empty(*root, "devDependencies");
    // Comes from the lock files in the folder, not from the field of the same name in
    // package.json.
    out["packageManager"] = detect_package_manager(dir);
    return out;
}

Json read_composer(const fs::path& dir) {
    auto root = parse_json_file(dir / "composer.json");
    if (!root) return nullptr;
    Json out = Json::object();
    out["name"] = value_or_null(*root, "name");
    out["require"] = value_or_null(*root, "require");
    out["scripts"] = value_or_null(*root, "scripts");
    return out;
}

// Dependency name -> version text; a dependency without a version text (path, git, workspace) is "*".
Json cargo_dependencies(const toml::table& table, std::string_view key) {
    // A missing section gives an empty object, so the key is present in the result either way.
    Json out = Json::object();
    const toml::table* deps = table[key].as_table();
    if (!deps) return out;
    for (const auto& [name, value] : *deps) {
        std::string version = "*";
        if (const auto* s = value.as_string()) {
            version = s->get();
        } else if (const toml::table* t = value.as_table()) {
            // Looking up an absent "version" gives an empty view rather than an error. So {
            // version = "1.2", optional = true } yields "1.2", and { path = "../x" } keeps "*".
            if (const auto* v = (*t)["version"].as_string()) version = v->get();
        }
        out[std::string(name.str())] = version;
    }
    return out;
}

// Only a string counts. A manifest without [package] gives null, and so does version.workspace =
// true, where the value is a table.
Json cargo_text(const toml::table& root, const char* key) {
    if (const auto* v = root["package"][key].as_string()) return v->get();
    return nullptr;
}

Json read_cargo(const fs::path& dir) {
    fs::path file;
    // The file is chosen by existence alone: a top-level Cargo.toml that fails to parse makes the
    // result null and does not fall back to src-tauri.
    if (exists_at(dir, "Cargo.toml"))
        file = dir / "Cargo.toml";
    else if (exists_at(dir, "src-tauri/Cargo.toml"))
        file = dir / "src-tauri" / "Cargo.toml";
    else
        return nullptr;
    auto text = read_manifest_text(file);
    if (!text) return nullptr;
    toml::table root;
    try {
        root = toml::parse(*text);
    } catch (const std::exception&) {
        return nullptr;
    }
    Json out = Json::object();
    out["name"] = cargo_text(root, "name");
    out["version"] = cargo_text(root, "version");
    out["edition"] = cargo_text(root, "edition");
    out["dependencies"] = cargo_dependencies(root, "dependencies");
    out["devDependencies"] = cargo_dependencies(root, "dev-dependencies");
    out["workspace"] = root.contains("workspace");
    return out;
}

// A blank is a space: YAML indents with spaces only, so a tab in the first column ends the section.
bool starts_blank(std::string_view line) { return !line.empty() && line[0] == ' '; }

Json read_pubspec(const fs::path& dir) {
    auto text = read_manifest_text(dir / "pubspec.yaml");
    if (!text) return nullptr;
    std::string name, version;
    Json deps = Json::object();
    bool in_deps = false;
    for (std::string_view line : split_lines(*text)) {
        if (starts_with(line, "name:")) name = trim_copy(line.substr(5));
        if (starts_with(line, "version:")) version = trim_copy(line.substr(8));
        // Both sections fill the same object, so a name listed in both keeps the value read last.
        if (starts_with(line, "dependencies:") || starts_with(line, "dev_dependencies:")) {
            in_deps = true;
            continue;
        }
        if (starts_blank(line)) {
            // Indented lines matter only inside a dependency section. An empty line there leaves
            // in_deps set and is then dropped by the two-space test below.
            if (!in_deps) continue;
        } else if (!(in_deps && trim_unicode(line).empty())) {
            // Anything in the first column ends the section; blank lines do not.
            in_deps = false;
            continue;
        }
        // Only an indent of two or three spaces is an entry; deeper lines are details of the entry
        // above. "  http: ^1.0.0" gives "http" with "^1.0.0", "  flutter:" gives "flutter" with an
        // empty text, and "    sdk: flutter" is skipped.
        if (!starts_with(line, "  ") || starts_with(line, "    ")) continue;
        std::string entry = trim_copy(line);
        auto colon = entry.find(':');
        if (colon == std::string::npos) continue;
        deps[trim_copy(std::string_view(entry).substr(0, colon))] = trim_copy(std::string_view(entry).substr(colon + 1));
    }
    Json out = Json::object();
    out["name"] = name;
    out["version"] = version;
    out["dependencies"] = deps;
    return out;
}

Json read_pip(const fs::path& dir) {
    auto text = read_manifest_text(dir / "requirements.txt");
    if (!text) return nullptr;
    Json deps = Json::array();
    for (std::string_view line : split_lines(*text)) {
        std::string t = trim_copy(line);
        // Other lines are kept whole, version marks included: "flask==2.0" stays one string.
        if (t.empty() || t[0] == '#') continue;
        deps.push_back(t);
    }
    return Json{{"dependencies", deps}};
}

Json read_go(const fs::path& dir) {
    auto text = read_manifest_text(dir / "go.mod");
    if (!text) return nullptr;
    std::optional<std::string> module, go;
    Json require = Json::array();
    for (std::string_view line : split_lines(*text)) {
        // The first matching line wins, and the trailing space in the prefix keeps longer words
        // that begin the same way from matching.
        if (!module && starts_with(line, "module ")) module = trim_copy(line.substr(7));
        if (!go && starts_with(line, "go ")) go = trim_copy(line.substr(3));
        if (is_direct_go_require(line)) require.push_back(trim_copy(line));
    }
    Json out = Json::object();
    out["module"] = module.value_or("");
    out["go"] = go.value_or("");
    out["require"] = require;
    return out;
}

}  // namespace

std::optional<std::string> read_manifest_text(const fs::path& file) {
    // Non-blocking open plus a regular-file check on the descriptor: a FIFO named like a manifest must
    // not hold up a scan.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat sb {};
    std::optional<std::string> out;
    // The size test spares reading a file already known to be too big. The one inside the loop is
    // still needed because the file can grow while it is read.
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && std::size_t(sb.st_size) <= kManifestCap) {
        std::string buf;
        char chunk[65536];
        bool ok = true;
        for (;;) {
            ssize_t r = ::read(fd, chunk, sizeof chunk);
            // A read error discards what was gathered, so a caller does not get part of a manifest
            // as if it were whole.
            if (r < 0) {
                ok = false;
                break;
            }
            if (r == 0) break;
            buf.append(chunk, std::size_t(r));
            if (buf.size() > kManifestCap) {
                ok = false;
                break;
            }
        }
        // Checked on the complete text, since a multi-byte character may be split between two
        // chunks.
        if (ok && is_valid_utf8(buf)) out = std::move(buf);
    }
    ::close(fd);
    return out;
}

// The order decides when several lock files are present: pnpm-lock.yaml beside yarn.lock gives
// "pnpm". Without any of these files the answer is "npm", whether or not an npm lock file exists.
std::string detect_package_manager(const fs::path& dir) {
    if (exists_at(dir, "pnpm-lock.yaml")) return "pnpm";
    if (exists_at(dir, "yarn.lock")) return "yarn";
    if (exists_at(dir, "bun.lockb")) return "bun";
    if (exists_at(dir, "bun.lock")) return "bun";
    return "npm";
}

bool is_direct_go_require(std::string_view line) {
    return !line.empty() && line[0] == '\t' && line.find("// indirect") == std::string_view::npos;
}

Json sort_keys_deep(const Json& v) {
    if (v.is_object()) {
        // The map holds pointers into v, which outlives it, so subtrees are copied only once, by
        // the recursive call.
        std::map<std::string, const Json*> sorted;
        for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
        Json out = Json::object();
        for (const auto& [k, child] : sorted) out[k] = sort_keys_deep(*child);
        return out;
    }
    // Array elements keep their order; only objects inside them are rearranged.
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(sort_keys_deep(e));
        return out;
    }
    return v;
}

Json read_manifests(const fs::path& dir) {
    Json out = Json::object();
    auto put = [&](const char* key, Json value) {
        // Null is the readers' sign for no usable manifest, so such a key is not created at all.
        if (!value.is_null()) out[key] = std::move(value);
    };
    put("cargo", read_cargo(dir));
    put("composer", read_composer(dir));
    put("go", read_go(dir));
    put("npm", read_npm(dir));
    put("pip", read_pip(dir));
    put("pubspec", read_pubspec(dir));
    return sort_keys_deep(out);
}

}  // namespace th::projects
