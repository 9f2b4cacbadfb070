/*
 * Gathers rules, skills and plugins into one JSON value, finds the folder to open for an item, and
 * tries out a plugin's MCP servers. Plugins are read from their folders on each call, and the
 * sorted list is passed on to the skill listing, so it has to be built first. The trial run
 * connects to the servers one after another and collects failures as texts beside the tools found.
 */
#include "ext/overview.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "ext/mcp.hpp"
#include "ext/rules.hpp"
#include "ext/skills.hpp"
#include "ext/state.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

// Changes A to Z alone, so the bytes of UTF-8 characters stay intact and the locale plays no part.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int64_t count_entries(const fs::path& dir) {
    std::error_code ec;
    int64_t n = 0;
    fs::directory_iterator it(dir, ec), end;
    // A missing folder sets ec and gives 0; an error midway ends the count at what was reached.
    // Subfolders count as one entry and are not entered.
    for (; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

std::vector<PluginRecord> list_plugins(ExtEnv env) {
    std::vector<PluginRecord> out;
    std::error_code ec;
    fs::directory_iterator it(env.plugins_dir(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that one entry that cannot be examined is skipped without
        // ending the whole walk.
        std::error_code sec;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !it->is_directory(sec)) continue;
        if (auto p = load_plugin(it->path())) out.push_back(std::move(*p));
    }
    // Sorts "alpha" before "Zeta", which a plain byte comparison would reverse. Names that differ
    // just in case keep the order in which the directory gave them.
    std::stable_sort(out.begin(), out.end(), [](const PluginRecord& a, const PluginRecord& b) {
        return lower_ascii(a.name) < lower_ascii(b.name);
    });
    return out;
}

bool plugin_has_entry(const PluginRecord& plugin, const std::string& name) {
    std::error_code ec;
    // Looks at the link itself, so a symbolic link with a missing target still counts as present.
    return fs::exists(fs::symlink_status(plugin.path / name, ec));
}

Json ext_overview(ExtEnv env) {
    std::vector<AiRule> rules;
    {
        // The lock is held for the rule query alone, so the folder scans below do not keep the
        // database busy.
        auto db = env.st.db.lock();
        rules = list_ai_rules(db.conn());
    }
    auto plugins = list_plugins(env);
    auto skills = list_skills(env, plugins);
    Json plugin_list = Json::array();
    for (const auto& p : plugins) {
        Json tools = Json::array();
        for (const auto& t : p.tools) tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"kind", "command"}});
        Json servers = Json::array();
        for (const auto& s : p.mcp_servers) servers.push_back(s.name);
        Json skill_names = Json::array();
        // Skills without a plugin_id belong to no plugin and appear just in the overall skill
        // list.
        for (const auto& s : skills)
            if (s.plugin_id && *s.plugin_id == p.id) skill_names.push_back(s.name);
        Json unsupported = Json::array();
        for (const char* n : {"hooks", "output-styles"})
            if (plugin_has_entry(p, n)) unsupported.push_back(n);
        plugin_list.push_back(Json{{"id", p.id},
                                   {"name", p.name},
                                   {"version", p.version},
                                   {"description", p.description},
                                   {"author", p.author},
                                   {"path", p.path.string()},
                                   {"tools", tools},
                                   {"mcpServers", servers},
                                   {"skills", skill_names},
                                   {"hasInstructions", !trim_unicode(p.instructions).empty()},
                                   {"errors", p.errors},
                                   {"state", get_ext_state(env.st, "plugin", p.id).to_json()},
                                   {"source", read_provenance_json(p.path)},
                                   {"unsupported", unsupported},
                                   {"commands", count_entries(p.path / "commands")},
                                   {"agents", count_entries(p.path / "agents")}});
    }
    Json skill_list = Json::array();
    for (const auto& s : skills) skill_list.push_back(s.to_json());
    return Json{{"root", env.root.resolve(env.st).string()},
                {"rules", ai_rules_to_json(rules)},
                {"skills", skill_list},
                {"plugins", plugin_list}};
}

fs::path ext_open_target(ExtEnv env, const std::string& kind, const std::optional<std::string>& id) {
    // A kind other than plugin or skill falls back to the extensions root.
    fs::path base = kind == "plugin" ? env.plugins_dir() : kind == "skill" ? env.skills_dir() : env.root.resolve(env.st);
    fs::path target = base;
    if (id) {
        if (kind == "skill") {
            target = resolve_skill_dir(env, *id);
        } else {
            // Checked before the join, because joining an absolute path with / would discard base.
            check_ext_id(*id);
            target = base / *id;
        }
    }
    ensure_dir(target);
    return target;
}

Json plugin_test(ExtEnv env, const std::string& id, const McpLimits& limits) {
    check_ext_id(id);
    auto rec = load_plugin(env.plugins_dir() / id);
    if (!rec) throw error_msg("plugin not found");
    Json tools = Json::array();
    for (const auto& t : rec->tools)
        tools.push_back(Json{{"description", t.description}, {"name", t.name}, {"source", "command"}});
    Json errors = Json::array();
    for (const auto& e : rec->errors) errors.push_back(e);
    // Works on a copy, so rec stays unchanged. Both variables replace values of the same name set
    // by the entry itself.
    for (auto spec : rec->mcp_servers) {
        spec.env["THB_PLUGIN_DIR"] = rec->path.string();
        spec.env["CLAUDE_PLUGIN_ROOT"] = rec->path.string();
        try {
            // conn ends with this block, which stops the server before the next one starts.
            // Waiting therefore adds up: with a start limit of 45 s, two servers that hang take
            // about 90 s. A failure is recorded and the loop goes on.
            auto conn = mcp_connect(spec, rec->path, limits);
            for (const auto& t : conn.tools)
                tools.push_back(Json{{"description", t.description}, {"name", t.name}, {"source", "MCP " + spec.name}});
        } catch (const McpStartTimedOut&) {
            errors.push_back(spec.name + ": start timed out");
        } catch (const AppError& e) {
            errors.push_back(spec.name + ": " + fmt_app_error(e));
        }
    }
    return Json{{"errors", errors}, {"tools", tools}};
}

}  // namespace th::ext
