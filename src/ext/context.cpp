/*
 * Selects the rules, policy files, skills and plugins that apply to a project and writes them into
 * one prompt text, with a summary of the names used. build_ext_context does the selection, and
 * ext_preview_value shows that same result, so both follow one set of scope rules.
 * project_ai_rules bypasses the selection and lists the raw material for editing. Database locks
 * are held in short blocks and released before calls that take the whole state, since such calls
 * may lock for themselves.
 */
#include "ext/context.hpp"

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "ext/overview.hpp"
#include "ext/skills.hpp"
#include "projects/services.hpp"

namespace th::ext {

namespace {

std::string trimmed(std::string_view s) {
    return std::string(trim_unicode(s));
}

// Turns any failure, a database error included, into an empty result, so the prompt is still
// built. The project heading then falls back to a generic name and the policy files are left out.
std::optional<projects::Project> find_project(AppState& st, const std::string& id) {
    try {
        auto db = st.db.lock();
        return projects::get_project(db.conn(), id);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// The index counts from zero: index 0 with title Tests and content "Run them" gives "1. **Tests**:
// Run them" and a newline. A blank title drops the bold part.
std::string format_rule_line(const AiRule& rule, std::size_t index) {
    std::string line = std::to_string(index + 1) + ". ";
    std::string title = trimmed(rule.title);
    if (!title.empty()) line += "**" + title + "**: ";
    return line + trimmed(rule.content) + "\n";
}

ExtContext build_ext_context(ExtEnv env, const std::optional<std::string>& project_id) {
    std::vector<AiRule> all;
    {
        // The block ends the lock before find_project below, which takes it again.
        auto db = env.st.db.lock();
        all = list_ai_rules(db.conn());
    }
    std::vector<AiRule> general, project_rules;
    Json rule_titles = Json::array();
    for (auto& r : all) {
        // A rule with blank content is dropped as well, so it neither uses up a number nor appears
        // in the summary.
        if (!scope_applies(r.enabled, r.scope, r.project_ids, project_id) || trim_unicode(r.content).empty()) continue;
        rule_titles.push_back(r.title);
        (r.scope == "projects" ? project_rules : general).push_back(r);
    }
    auto plugins = list_plugins(env);
    ExtContext ctx;
    Json plugin_names = Json::array();
    for (const auto& p : plugins) {
        ExtState s = get_ext_state(env.st, "plugin", p.id);
        if (!scope_applies(s.enabled, s.scope, s.project_ids, project_id)) continue;
        plugin_names.push_back(p.name);
        ctx.plugins.emplace_back(p, s);
    }
    std::vector<SkillInfo> on_demand, always;
    Json skill_names = Json::array();
    // list_skills receives every plugin, not just the selected ones; what is kept here depends on
    // each skill's own state.
    for (auto& s : list_skills(env, plugins)) {
        if (!scope_applies(s.state.enabled, s.state.scope, s.state.project_ids, project_id)) continue;
        skill_names.push_back(s.name);
        // The name and these fields are copied before the next statement moves s away, so that
        // move must stay last.
        ctx.skills.push_back({s.id, s.name, s.path});
        (s.state.mode == "always" ? always : on_demand).push_back(std::move(s));
    }

    std::string& t = ctx.text;
    if (!general.empty()) {
        t += "\n## GENERAL RULES (all projects — mandatory)\nYou MUST follow every rule below in every answer, "
             "code change and command. When a rule conflicts with the default guidance above, the user's rule "
             "wins — except the safety rules (approvals, never revealing secrets).\n";
        // Numbering restarts at 1 in each section, so a general and a project rule can share a
        // number.
        for (size_t i = 0; i < general.size(); ++i) t += format_rule_line(general[i], i);
    }
    std::optional<projects::Project> project;
    if (project_id) project = find_project(env.st, *project_id);
    if (!project_rules.empty()) {
        // The rules were matched by project id alone, so they are written even when the project
        // could not be loaded.
        t += "\n## PROJECT RULES — \"" + (project ? project->name : std::string("project")) +
             "\" (mandatory)\nThese rules apply only to this project. They override the general rules when "
             "they conflict (never the safety rules).\n";
        for (size_t i = 0; i < project_rules.size(); ++i) t += format_rule_line(project_rules[i], i);
    }
    Json policy_names = Json::array();
    // Needs the loaded project, for its path, as well as the project's own switch.
    if (project && policy_files_enabled(env.st, project->id)) {
        auto files = find_policy_files(project->path);
        if (!files.empty())
            t += "\n## PROJECT POLICY FILES (from the repository — follow them like project rules)\n";
        for (const auto& f : files) {
            // The limit applies to each file separately, so the total still grows with the number
            // of files.
            t += "\n### " + f.name + "\n" + truncate_output(trim_unicode(f.content), 12000) + "\n";
            policy_names.push_back(f.name);
        }
    }
    if (!on_demand.empty() || !always.empty()) {
        t += "\n## SKILLS\nSkills are packaged expert instructions installed by the user. When a request matches a "
             "skill's description, call `use_skill` with its id BEFORE doing the task and follow the returned "
             "instructions exactly. Use `read_skill_file` for any file the skill references.\n";
        // On-demand skills cost only a line each, as the model fetches the instructions through
        // use_skill. Always-on skills have their body written out below.
        for (const auto& s : on_demand)
            t += "- `" + s.id + "` — " + s.name + ": " + truncate_output(trim_unicode(s.description), 600) + "\n";
        for (const auto& s : always) {
            std::string body;
            // With no skill file, or one that cannot be read, the body stays empty but the heading
            // and folder are still written.
            if (auto f = find_skill_file(s.path)) {
                try {
                    body = parse_front_matter(read_utf8_file(*f)).body;
                } catch (const AppError&) {
                }
            }
            t += "\n## ACTIVE SKILL: " + s.name + " (id `" + s.id + "`, always on)\nSkill folder: " + s.path.string() +
                 "\n" + truncate_output(body, 24000) + "\n";
        }
    }
    for (const auto& [p, s] : ctx.plugins) {
        // A plugin without instructions gets no section, yet it stays in ctx.plugins and in the
        // summary.
        if (trim_unicode(p.instructions).empty()) continue;
        t += "\n## PLUGIN: " + p.name + "\n" + truncate_output(trim_unicode(p.instructions), 12000) + "\n";
    }
    ctx.summary = Json{{"rules", rule_titles}, {"policyFiles", policy_names}, {"skills", skill_names}, {"plugins", plugin_names}};
    return ctx;
}

Json ext_preview_value(ExtEnv env, const std::optional<std::string>& project_id) {
    ExtContext ctx = build_ext_context(env, project_id);
    Json tools = Json::array();
    for (const auto& [p, s] : ctx.plugins)
        for (const auto& tool : p.tools) tools.push_back(p.name + " · " + tool.name);
    // No server is started for a preview, so an MCP server is listed by name in place of its
    // tools.
    for (const auto& [p, s] : ctx.plugins)
        for (const auto& srv : p.mcp_servers)
            tools.push_back(p.name + " · MCP " + srv.name + " (tools listed at chat start)");
    return Json{{"prompt", trimmed(ctx.text)}, {"summary", ctx.summary}, {"tools", tools}};
}

Json project_ai_rules(AppState& st, const std::string& project_id) {
    std::vector<AiRule> rules;
    projects::Project project;
    {
        // Both reads share one lock. Unlike find_project, an error from get_project goes on to the
        // caller.
        auto db = st.db.lock();
        rules = list_ai_rules(db.conn());
        project = projects::get_project(db.conn(), project_id);
    }
    std::vector<AiRule> general, own;
    for (const auto& r : rules) {
        // Neither the enabled flag nor blank content is tested here, so general rules that a chat
        // would skip are still listed.
        if (r.scope != "projects") general.push_back(r);
        if (rule_applies_to_project(r, project_id)) own.push_back(r);
    }
    Json files = Json::array();
    // Files are listed even when the project's switch is off, which filesEnabled reports
    // separately. The size is that of the whole content, not of the shortened preview.
    for (const auto& f : find_policy_files(project.path))
        files.push_back(Json{{"name", f.name}, {"size", f.content.size()}, {"preview", truncate_output(f.content, 4000)}});
    return Json{{"general", ai_rules_to_json(general)},
                {"project", ai_rules_to_json(own)},
                {"files", files},
                {"filesEnabled", policy_files_enabled(st, project_id)},
                {"candidates", policy_file_candidates()}};
}

}  // namespace th::ext
