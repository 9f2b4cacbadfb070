/*
 * Keeps the list of plugin stores in the settings, a local clone of each store on disk, and
 * installs plugins from the catalogues inside those clones. Refreshing goes by the saved list, so
 * a store has to be saved before it can be cloned. Listing and installing then read the catalogue
 * from the clone, and installing fetches the store first only when its folder is absent. An
 * install gathers the plugin in a staging folder and passes it to install_folder with a provenance
 * record; listing later compares that record with the catalogue to tell what is installed and what
 * has an update.
 */
#include "ext/market.hpp"

#include <fstream>
#include <system_error>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "ext/plugin.hpp"
#include "ext/provenance.hpp"
#include "ext/skills.hpp"
#include "projects/services.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetting = "ext.marketplaces";

// Catalogue entries come from outside, so a missing key, a value of another type and a non-object
// all give an empty string instead of an exception. Callers therefore can't tell a missing text
// from an empty one.
std::string text_of(const Json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// symlink_status looks at the link itself, so a link whose target is gone still counts as present.
bool on_disk(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

struct Installed {
    std::string id;
    Provenance record;
};

// Plugins come before skills, which matters because market_list takes the first match. A folder
// that can't be opened is passed over, and items without a provenance record are left out.
std::vector<Installed> installed_items(ExtEnv env) {
    std::vector<Installed> out;
    for (const fs::path& dir : {env.plugins_dir(), env.skills_dir()}) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (auto p = read_provenance(it->path())) out.push_back({lossy_utf8(it->path().filename().string()), *p});
        }
    }
    return out;
}

// The entry must be an object, since value() throws on other types; market_list ensures this by
// skipping entries without a name. A null match gives null for installedId and installedVersion.
Json market_row(const std::string& market, const Json& e, const Installed* match, bool update) {
    Json author;
    // The author may be plain text or an object, from which only the name is taken.
    if (e.contains("author") && e["author"].is_string()) author = e["author"];
    else author = text_of(e.value("author", Json()), "name");
    std::string homepage = text_of(e, "homepage");
    // The repository stands in only when homepage is missing or not a string; an empty homepage
    // text is kept.
    if (!e.contains("homepage") || !e["homepage"].is_string()) homepage = text_of(e, "repository");
    Json keywords = Json::array();
    if (e.contains("keywords") && e["keywords"].is_array())
        for (const auto& k : e["keywords"])
            if (k.is_string()) keywords.push_back(k);
    // Keys in byte order, as for every generic object the page receives.
    return Json{{"author", author},
                {"category", text_of(e, "category")},
                {"description", text_of(e, "description")},
                {"homepage", homepage},
                {"installedId", match ? Json(match->id) : Json()},
                {"installedVersion", match ? Json(match->record.version) : Json()},
                {"keywords", keywords},
                {"marketplace", market},
                {"name", text_of(e, "name")},
                {"update", update},
                {"version", text_of(e, "version")}};
}

// The manifest of a catalogue entry whose files carry none: pretty-printed, keys in byte order.
std::string synthesized_manifest(const Json& entry) {
    // nlohmann::json keeps object keys sorted. Dumping and parsing each value again gives nested
    // objects that same order.
    nlohmann::json m = nlohmann::json::object();
    // These four keys are written in any case, as null when the entry lacks them, while the four
    // below appear only when they hold a value.
    for (const char* k : {"name", "version", "description", "author"})
        m[k] = entry.contains(k) ? nlohmann::json::parse(entry[k].dump()) : nlohmann::json();
    for (const char* k : {"mcpServers", "skills", "commands", "agents"})
        if (entry.contains(k) && !entry[k].is_null()) m[k] = nlohmann::json::parse(entry[k].dump());
    return m.dump(2);
}

}  // namespace

std::vector<MarketRef> load_marketplaces(AppState& st) {
    std::vector<MarketRef> list;
    try {
        std::optional<std::string> raw;
        {
            // The inner block releases the database lock before the text is parsed.
            auto db = st.db.lock();
            raw = get_setting(db.conn(), kSetting);
        }
        if (raw) {
            Json j = Json::parse(*raw);
            if (!j.is_array()) throw std::runtime_error("not a list");
            for (const auto& e : j) {
                if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("url") ||
                    !e["url"].is_string())
                    throw std::runtime_error("bad entry");
                list.push_back({e["name"].get<std::string>(), e["url"].get<std::string>()});
            }
        }
    } catch (...) {
        // One bad entry drops the whole stored list rather than leaving a half-read one; the
        // default store is still added below.
        list.clear();
    }
    // The check goes by name alone, so an unset or unreadable setting, or a list saved without the
    // default store, still yields that store, in first place.
    bool has_default = std::any_of(list.begin(), list.end(), [](const MarketRef& m) { return m.name == kDefaultMarketName; });
    if (!has_default) list.insert(list.begin(), {kDefaultMarketName, kDefaultMarketUrl});
    return list;
}

void save_marketplaces(AppState& st, const std::vector<MarketRef>& list) {
    Json j = Json::array();
    for (const auto& m : list) j.push_back(m.to_json());
    auto db = st.db.lock();
    set_setting(db.conn(), kSetting, j.dump());
}

// The name becomes a path component, so it is checked before the path is built. market_list
// catches the resulting error and shows such a store without plugins.
fs::path marketplace_dir(ExtEnv env, const std::string& name) {
    check_ext_id(name);
    return env.root.resolve(env.st) / ".marketplaces" / name;
}

// Without a name all stores are refreshed. An AppError from one store becomes a "name: message"
// line and the loop goes on; a name that is not in the list yields no failure at all.
std::vector<std::string> refresh_marketplaces(ExtEnv env, const std::optional<std::string>& name,
                                              const InstallOptions& opts) {
    std::vector<std::string> failures;
    for (const auto& m : load_marketplaces(env.st)) {
        if (name && m.name != *name) continue;
        try {
            fs::path dir = marketplace_dir(env, m.name);
            std::error_code ec;
            fs::create_directories(dir.parent_path(), ec);
            // A fresh copy every time, put in place of the old one: git never runs inside a copy kept
            // on disk, whose .git (hooks, configuration) anyone who could write the folder may have set.
            fs::path fresh = dir.parent_path() / ("." + m.name + ".new-" + new_uuid().substr(0, 8));
            // The move comes last, so a failed clone or checkout leaves the previous copy as it
            // was. The partial clone is deleted before the error goes on to the outer handler.
            try {
                run_git(clone_args(m.url, "", fresh), std::nullopt, opts.git_timeout);
                check_out_clone(fresh, opts.git_timeout);
                move_into_place(fresh, dir);
            } catch (...) {
                fs::remove_all(fresh, ec);
                throw;
            }
        } catch (const AppError& e) {
            failures.push_back(m.name + ": " + e.display());
        }
    }
    return failures;
}

// A file that is missing, unreadable or not valid JSON gives null, so callers only test the type.
// Leading byte order marks are stripped first because the parser gets plain JSON text that way,
// even when several are stacked.
Json read_json_file(const fs::path& file) {
    try {
        std::string text = read_utf8_file(file);
        std::string_view v(text);
        while (v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
        return Json::parse(v);
    } catch (...) {
        return nullptr;
    }
}

// Without a usable catalogue the result is empty. The entries themselves are passed on unchecked,
// so callers must test for objects and names.
std::vector<Json> read_catalogue(const fs::path& market_folder) {
    Json j = read_json_file(market_folder / ".claude-plugin" / "marketplace.json");
    std::vector<Json> out;
    if (j.is_object() && j.contains("plugins") && j["plugins"].is_array())
        for (const auto& e : j["plugins"]) out.push_back(e);
    return out;
}

// What can be compared depends on the source: an object may state a sha, while a string names a
// folder inside the store, whose content is hashed. If that folder can't be resolved or hashed,
// the hash stays empty.
CatalogueValues catalogue_values(const fs::path& market_folder, const Json& entry) {
    CatalogueValues v;
    v.version = text_of(entry, "version");
    const Json source = entry.is_object() ? entry.value("source", Json()) : Json();
    if (source.is_object()) v.sha = text_of(source, "sha");
    if (source.is_string()) {
        try {
            v.hash = hash_folder(projects::resolve_within_root(market_folder, source.get<std::string>()));
        } catch (const AppError&) {
        }
    }
    return v;
}

// With source "github" and repo "owner/tools", the result is the base address followed by
// "/owner/tools.git". Other kinds use their url text, which is empty when absent.
std::string catalogue_source_url(const Json& source) {
    if (text_of(source, "source") == "github") return std::string(kGithubBase) + "/" + text_of(source, "repo") + ".git";
    return text_of(source, "url");
}

Json market_list(ExtEnv env, bool refresh, const InstallOptions& opts) {
    Json errors = Json::array();
    // Refresh failures are reported beside the rows and don't stop the listing, which then works
    // from the copies already on disk.
    if (refresh)
        for (auto& f : refresh_marketplaces(env, std::nullopt, opts)) errors.push_back(std::move(f));
    return env.st.exec.blocking([&] {
        auto markets = load_marketplaces(env.st);
        auto installed = installed_items(env);
        Json rows = Json::array(), refs = Json::array();
        for (const auto& m : markets) {
            refs.push_back(m.to_json());
            fs::path dir;
            try {
                dir = marketplace_dir(env, m.name);
            } catch (const AppError&) {
                continue;
            }
            for (const auto& e : read_catalogue(dir)) {
                std::string name = text_of(e, "name");
                if (name.empty()) continue;
                const Installed* match = nullptr;
                for (const auto& i : installed) {
                    // An item without a marketplace record matches by folder name against the slug
                    // of the entry's name. One that has a record must agree on both store and
                    // plugin name, so equally named plugins of two stores stay apart.
                    if ((!i.record.marketplace && i.id == slugify(name)) ||
                        (i.record.marketplace == m.name && i.record.plugin == name)) {
                        match = &i;
                        break;
                    }
                }
                auto values = catalogue_values(dir, e);
                // An item matched by its folder name alone gets no update flag, because it has no
                // record of coming from this store.
                bool update = match && match->record.marketplace == m.name &&
                              update_available(match->record, values.version, values.sha, values.hash);
                rows.push_back(market_row(m.name, e, match, update));
            }
        }
        return Json{{"errors", errors}, {"markets", refs}, {"plugins", rows}};
    });
}

MarketRef market_add(ExtEnv env, const std::string& source, const InstallOptions& opts) {
    std::string cleaned(trim_unicode(source));
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    std::string url;
    // A git address is used as typed; otherwise exactly one slash and no space means a repository
    // on the public host. So "owner/tools" is expanded, while "tools" or "a/b/c" is refused.
    if (is_git_address(cleaned)) {
        url = cleaned;
    } else if (std::count(cleaned.begin(), cleaned.end(), '/') == 1 && !contains_unicode_space(cleaned)) {
        url = std::string(kGithubBase) + "/" + cleaned + ".git";
    } else {
        throw error_code(codes::UNSUPPORTED_SOURCE);
    }
    if (!projects::git_address_allowed(url)) throw error_code(codes::UNSUPPORTED_SOURCE);
    // The store name is the slug of the last path part without its ".git" endings:
    // "owner/tools.git" gives "tools".
    std::string base = url;
    while (base.size() >= 4 && base.compare(base.size() - 4, 4, ".git") == 0) base.resize(base.size() - 4);
    auto slash = base.rfind('/');
    std::string name = slugify(slash == std::string::npos ? base : base.substr(slash + 1));

    auto list = load_marketplaces(env.st);
    for (const auto& m : list) {
        // Adding a known address again returns the existing store under its existing name, with no
        // second entry and no refresh.
        if (m.url == url) {
            log_activity(env.st, "info", "ai", "Store added: " + m.name, redact_userinfo(m.url));
            return m;
        }
    }
    auto taken = [&](const std::string& n) {
        return std::any_of(list.begin(), list.end(), [&](const MarketRef& m) { return m.name == n; });
    };
    while (taken(name)) name += "-2";
    list.push_back({name, url});
    // Saved before cloning because refresh_marketplaces reads the list from the settings. If the
    // clone fails, the entry and its folder are taken out again and the first failure is thrown.
    save_marketplaces(env.st, list);
    auto failures = refresh_marketplaces(env, name, opts);
    if (!failures.empty()) {
        std::erase_if(list, [&](const MarketRef& m) { return m.name == name; });
        save_marketplaces(env.st, list);
        fs::path dir = marketplace_dir(env, name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        throw error_msg(failures.front());
    }
    log_activity(env.st, "info", "ai", "Store added: " + name, redact_userinfo(url));
    return {name, url};
}

void market_remove(ExtEnv env, const std::string& name) {
    auto list = load_marketplaces(env.st);
    std::erase_if(list, [&](const MarketRef& m) { return m.name == name; });
    save_marketplaces(env.st, list);
    fs::path dir = marketplace_dir(env, name);
    if (on_disk(dir)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) throw AppError::io(ec.message());
    }
}

std::vector<InstallReport> install_from_marketplace(ExtEnv env, const std::string& market, const std::string& plugin,
                                                    const InstallOptions& opts) {
    fs::path dir = marketplace_dir(env, market);
    if (!on_disk(dir)) {
        // An unknown store produces no failure here; its catalogue then reads as empty and the
        // search below ends in "plugin not found in marketplace".
        auto failures = refresh_marketplaces(env, market, opts);
        if (!failures.empty()) throw error_msg(failures.front());
    }
    std::optional<Json> entry;
    for (auto& e : read_catalogue(dir)) {
        if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"].get<std::string>() == plugin) {
            entry = std::move(e);
            break;
        }
    }
    if (!entry) throw error_msg("plugin not found in marketplace");

    // The staging folder goes when this function returns or throws, so nothing installed may refer
    // to files inside it.
    Staging staging(env);
    fs::path target = staging.path() / "plugin";
    const Json source = entry->value("source", Json());
    if (source.is_string()) {
        copy_dir(projects::resolve_within_root(dir, source.get<std::string>()), target);
    } else if (source.is_object()) {
        std::string url = catalogue_source_url(source);
        if (!projects::git_address_allowed(url)) throw error_code(codes::UNSUPPORTED_SOURCE);
        fs::path repo = staging.path() / "repo";
        std::string ref = text_of(source, "ref");
        auto clone = [&](bool with_ref) {
            run_git(clone_args(url, with_ref ? ref : "", repo), std::nullopt, opts.git_timeout);
            check_out_clone(repo, opts.git_timeout);
        };
        try {
            clone(!ref.empty());
        } catch (const AppError&) {
            // A failed clone at the given ref is tried once more on the default branch. The
            // remains must go first, as git refuses to clone into a folder that isn't empty.
            if (ref.empty()) throw;
            std::error_code ec;
            fs::remove_all(repo, ec);
            clone(false);
        }
        std::string sub = text_of(source, "path");
        fs::path from = sub.empty() ? repo : projects::resolve_within_root(repo, sub);
        copy_dir(from, target);
    } else {
        throw error_code(codes::UNSUPPORTED_SOURCE);
    }
    if (!is_plugin_folder(target)) {
        ensure_dir(target / ".claude-plugin");
        std::string text = synthesized_manifest(*entry);
        std::ofstream out(target / ".claude-plugin" / "plugin.json", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a write error that shows only then, such as a full disk,
        // is still caught by the test below.
        out.close();
        if (!out) throw AppError::io("cannot write plugin.json");
    }
    auto values = catalogue_values(dir, *entry);
    Provenance base;
    base.origin = "marketplace";
    base.source = market;
    base.marketplace = market;
    base.plugin = plugin;
    base.version = values.version;
    base.sha = values.sha;
    // For a plugin kept inside the store this is the hash of the store's own folder, without a
    // manifest written above, so a later listing compares like with like. Otherwise the gathered
    // folder is hashed.
    base.hash = values.hash.empty() ? hash_folder(target) : values.hash;
    return install_folder(env, "plugin", target, base, true, true, opts);
}

}  // namespace th::ext
