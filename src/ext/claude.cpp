/*
 * Finds the Claude Code configuration folder, lists its skills, plugins and marketplaces, and
 * imports the ones chosen. scan_claude_config only reads, and leaves out entries it cannot use
 * instead of failing. claude_import scans afresh, so it works on what is on disk at that moment;
 * it first merges the marketplaces into the program's list, then gives each chosen item to
 * install_folder and gathers the reports. Items are chosen by "kind:key", built from the two
 * fields of a scanned item.
 */
#include "ext/claude.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "ext/plugin.hpp"
#include "ext/provenance.hpp"
#include "ext/skills.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

// An error while looking, such as a folder that may not be entered, counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The members of an object in byte order of their keys.
std::vector<std::pair<std::string, Json>> sorted_members(const Json& obj) {
    // A value that is no object gives an empty list, so callers can pass a file's content without
    // checking it first.
    std::vector<std::pair<std::string, Json>> out;
    if (!obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.emplace_back(it.key(), it.value());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// A missing member, one that is not text and a value that is no object all give "", so callers
// need to test only for empty.
std::string text_member(const Json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last install record of each plugin key of installed_plugins.json.
std::vector<std::pair<std::string, Json>> last_records(const fs::path& home) {
    std::vector<std::pair<std::string, Json>> out;
    Json file = read_json_file(home / "plugins" / "installed_plugins.json");
    if (!file.is_object() || !file.contains("plugins")) return out;
    for (auto& [key, records] : sorted_members(file["plugins"]))
        if (records.is_array() && !records.empty()) out.emplace_back(key, records.back());
    return out;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which the bytes of non-ASCII letters can be where
    // char is signed; hence the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Json ClaudeItem::to_json() const {
    return Json{{"kind", kind},
                {"key", key},
                {"name", name},
                {"description", description},
                {"version", version},
                {"path", path},
                {"enabled", enabled},
                {"marketplace", marketplace ? Json(*marketplace) : Json()},
                {"installed", installed},
                {"appId", app_id},
                {"unsupported", unsupported}};
}

Json ClaudeScan::to_json() const {
    Json items_j = Json::array(), markets = Json::array();
    for (const auto& i : items) items_j.push_back(i.to_json());
    for (const auto& m : marketplaces) markets.push_back(m.to_json());
    return Json{{"found", found}, {"home", found ? home.string() : std::string()}, {"items", items_j},
                {"marketplaces", markets}};
}

std::optional<fs::path> find_claude_home() {
    // A variable that is set but names nothing that exists does not end the search; the home
    // folder is tried next.
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir && present(dir)) return fs::path(dir);
    if (const char* home = std::getenv("HOME"); home && *home) {
        fs::path p = fs::path(home) / ".claude";
        if (present(p)) return p;
    }
    return std::nullopt;
}

ClaudeScan scan_claude_config(ExtEnv env) {
    ClaudeScan scan;
    auto home = find_claude_home();
    if (!home) return scan;
    scan.found = true;
    scan.home = *home;

    std::error_code ec;
    // With the error code a missing skills folder ends the loop at once instead of throwing, and
    // an error on the way keeps the skills found so far.
    for (fs::directory_iterator it(*home / "skills", ec), end; !ec && it != end; it.increment(ec)) {
        auto file = find_skill_file(it->path());
        if (!file) continue;
        std::string text;
        // A skill whose file cannot be read is still listed, with empty text to take its details
        // from.
        try {
            text = read_utf8_file(*file);
        } catch (...) {
        }
        FrontMatter fm = parse_front_matter(text);
        std::string folder = lossy_utf8(it->path().filename().string());
        ClaudeItem item;
        item.kind = "skill";
        item.key = folder;
        item.name = fm.name.empty() ? folder : fm.name;
        item.description = fm.description;
        item.path = it->path().string();
        item.app_id = slugify(fm.name.empty() ? folder : fm.name);
        // The test is only whether a folder of that id exists, so another skill whose name gives
        // the same id also counts as installed.
        item.installed = present(env.skills_dir() / item.app_id);
        scan.items.push_back(std::move(item));
    }

    Json settings = read_json_file(*home / "settings.json");
    Json enabled = settings.is_object() ? settings.value("enabledPlugins", Json()) : Json();
    for (const auto& [key, record] : last_records(*home)) {
        std::string install = text_member(record, "installPath");
        // A record whose folder is gone cannot be imported and is left out.
        if (install.empty() || !present(install)) continue;
        fs::path path(install);
        auto at = key.find('@');
        ClaudeItem item;
        item.kind = "plugin";
        item.key = key;
        // "tool@market" gives the name "tool" and the marketplace "market". Without an '@' the
        // position is npos, so the whole key is the name and the marketplace stays empty.
        item.name = key.substr(0, at);
        if (at != std::string::npos) item.marketplace = key.substr(at + 1);
        // The plugin's own data goes before the name cut from the key; the version in the install
        // record is used only if this leaves none.
        if (is_plugin_folder(path)) {
            if (auto rec = load_plugin(path)) {
                item.name = rec->name;
                item.description = rec->description;
                item.version = rec->version;
            }
        }
        if (item.version.empty()) item.version = text_member(record, "version");
        item.path = install;
        // Only an explicit false switches a plugin off; a missing key or a value that is no
        // boolean counts as enabled.
        item.enabled = !(enabled.is_object() && enabled.contains(key) && enabled[key].is_boolean() &&
                         !enabled[key].get<bool>());
        item.app_id = slugify(item.name);
        item.installed = present(env.plugins_dir() / item.app_id);
        item.unsupported = unsupported_parts(path);
        scan.items.push_back(std::move(item));
    }
    // Plugins come before skills because the kinds are compared as text; within a kind, upper and
    // lower case do not matter.
    std::stable_sort(scan.items.begin(), scan.items.end(), [](const ClaudeItem& a, const ClaudeItem& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return lower(a.name) < lower(b.name);
    });

    for (const auto& [name, value] : sorted_members(read_json_file(*home / "plugins" / "known_marketplaces.json"))) {
        Json source = value.is_object() ? value.value("source", Json()) : Json();
        // A "github" source has its address built from its repo, "git" and "url" sources carry
        // theirs, and other forms are skipped.
        std::string form = text_member(source, "source");
        std::string url;
        if (form == "github" && source.contains("repo") && source["repo"].is_string())
            url = catalogue_source_url(source);
        else if ((form == "git" || form == "url") && source.contains("url") && source["url"].is_string())
            url = source["url"].get<std::string>();
        else
            continue;
        scan.marketplaces.push_back({name, url});
    }
    return scan;
}

std::vector<InstallReport> claude_import(ExtEnv env, const std::vector<std::string>& keys, bool verify,
                                         const InstallOptions& opts) {
    ClaudeScan scan = scan_claude_config(env);
    if (!scan.found) throw error_code(codes::CLAUDE_NOT_FOUND);
    auto list = load_marketplaces(env.st);
    // An entry of the same name already in the program's list wins. The list is saved before the
    // first install, so the marketplaces stay even if every item fails.
    for (const auto& m : scan.marketplaces)
        if (std::none_of(list.begin(), list.end(), [&](const MarketRef& x) { return x.name == m.name; }))
            list.push_back(m);
    save_marketplaces(env.st, list);

    std::map<std::string, std::string> shas;
    for (const auto& [key, record] : last_records(scan.home)) shas[key] = text_member(record, "gitCommitSha");

    std::vector<InstallReport> reports;
    for (const auto& item : scan.items) {
        // Reports follow the scan's order, not that of keys; a key such as "skill:notes" that
        // matches no item is passed over without a report.
        if (std::find(keys.begin(), keys.end(), item.kind + ":" + item.key) == keys.end()) continue;
        Provenance base;
        base.origin = "claude";
        base.source = item.path;
        base.marketplace = item.marketplace;
        if (auto at = item.key.find('@'); at != std::string::npos) base.plugin = item.key.substr(0, at);
        base.claude_key = item.key;
        base.source_path = item.path;
        base.version = item.version;
        // The count test avoids adding empty entries to shas; an item without an install record
        // gets an empty sha.
        base.sha = shas.count(item.key) ? shas[item.key] : std::string();
        base.hash = env.st.exec.blocking([&] { return hash_folder(item.path); });
        // An AppError from one item becomes a failed report carrying its text, so the remaining
        // items are still tried.
        try {
            auto got = install_folder(env, item.kind, item.path, base, item.enabled, verify, opts);
            reports.insert(reports.end(), got.begin(), got.end());
        } catch (const AppError& e) {
            InstallReport r;
            r.kind = item.kind;
            r.id = item.app_id;
            r.name = item.name;
            r.ok = false;
            r.warnings.push_back(e.display());
            reports.push_back(std::move(r));
        }
    }
    // Reports are counted, not chosen items, as one install may return several. With two good out
    // of three the entry reads "2/3" and is a warning.
    std::size_t good = 0;
    std::string details;
    for (const auto& r : reports) {
        if (r.ok) ++good;
        std::string outcome;
        if (r.ok) {
            outcome = "ok";
        } else {
            for (std::size_t i = 0; i < r.warnings.size(); ++i) outcome += (i ? "; " : "") + r.warnings[i];
        }
        if (!details.empty()) details += "\n";
        details += r.kind + " " + r.id + ": " + outcome;
    }
    log_activity(env.st, good == reports.size() ? "success" : "warning", "ai",
                 "Imported " + std::to_string(good) + "/" + std::to_string(reports.size()) + " items from Claude Code",
                 details);
    return reports;
}

}  // namespace th::ext
