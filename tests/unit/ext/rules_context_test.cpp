/*
 * Drives the rule, extension-state and preview commands through a test fixture and checks both the
 * stored rows and the prompt text built from them. Saved rules, a project's policy files and the
 * skills and plugins on disk all feed `ext_preview`, whose whole prompt one test compares
 * character for character. The counts depend on the fixture starting with seven built-in rules,
 * and the steps inside a test build on each other, so moving a save or delete changes later
 * expectations.
 */
#include <gtest/gtest.h>

#include "core/builtin_rules.hpp"
#include "ext_env.hpp"

namespace th::testing {
namespace {

// The payload carries no id, so saving it creates a new rule; a test that wants to overwrite one
// must send back the object the save returned.
Json rule(const std::string& title, const std::string& content, const std::string& scope = "global",
          Json projects = Json::array(), int priority = 0) {
    return {{"title", title}, {"content", content}, {"enabled", true}, {"scope", scope},
            {"projectIds", projects}, {"priority", priority}};
}

TEST(ExtRules, SaveOrderRestoreAndStates) {
    ExtFixture f;
    // Content of nothing but whitespace counts as empty, and the refusal comes without a row being
    // written: the count stays at the seven built-ins.
    EXPECT_EQ(f.err("ext_rule_save", {{"rule", rule("t", " \n\t ")}}), "RULE_EMPTY");
    EXPECT_EQ(f.count("SELECT count(*) FROM ai_rules"), 7);
    // Scope names are matched by exact case, so "Projects" is not "projects" and falls back to
    // "global". The empty title is accepted, which leaves the activity message below ending right
    // after its colon and space.
    auto saved = f.ok("ext_rule_save", {{"rule", rule("", "c", "Projects")}});
    EXPECT_EQ(saved["scope"], "global");
    EXPECT_EQ(saved["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(saved["builtin"], false);
    EXPECT_EQ(f.count("SELECT count(*) FROM activity WHERE message='AI rule saved: '"), 1);
    // Sending the saved object back with its id updates that rule and keeps its creation time.
    auto again = saved;
    again["content"] = "c2";
    auto resaved = f.ok("ext_rule_save", {{"rule", again}});
    EXPECT_EQ(resaved["createdAt"], saved["createdAt"]);
    auto ov = f.ok("ext_overview", Json::object());
    std::vector<std::string> ids;
    for (auto& r : ov["rules"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"builtin-secrets", "builtin-inspect", "builtin-risk", "builtin-minimal",
                                             "builtin-honest", "builtin-verify", "builtin-simple", saved["id"]}));
    // The result is the number of rules written. Without reset only missing built-ins are put
    // back, so it is 0 while all seven exist, and 1 after builtin-risk is deleted below. The
    // edited rule still exists, so its text survives that call; with reset all 7 are rewritten and
    // the edit is lost.
    EXPECT_EQ(f.ok("rules_restore_defaults", {{"reset", false}}), 0);
    f.ok("ext_rule_delete", {{"id", "builtin-risk"}});
    // Deleting an unknown id succeeds quietly.
    f.ok("ext_rule_delete", {{"id", "no-such"}});
    auto edited = ov["rules"][0];
    edited["content"] = "edited";
    f.ok("ext_rule_save", {{"rule", edited}});
    EXPECT_EQ(f.ok("rules_restore_defaults", {{"reset", false}}), 1);
    EXPECT_EQ(f.count("SELECT count(*) FROM ai_rules WHERE content='edited'"), 1);
    EXPECT_EQ(f.ok("rules_restore_defaults", {{"reset", true}}), 7);
    EXPECT_EQ(f.count("SELECT count(*) FROM ai_rules WHERE content='edited'"), 0);

    // The kind must match exactly or the call fails, while an unknown scope or mode in the value
    // is replaced by "global" or "auto".
    EXPECT_EQ(f.err("ext_set_state", {{"kind", "Skill"}, {"id", "a"}, {"value", {{"enabled", true}, {"scope", "global"}}}}),
              "bad kind");
    f.ok("ext_set_state", {{"kind", "skill"}, {"id", "a"}, {"value", {{"enabled", true}, {"scope", "x"}, {"mode", "odd"}}}});
    auto st = ext::get_ext_state(*f.state, "skill", "a");
    EXPECT_EQ(st.scope, "global");
    EXPECT_EQ(st.mode, "auto");
    // An item with no saved state reports an empty mode, which keeps "never set" distinct from a
    // chosen "auto".
    EXPECT_EQ(ext::get_ext_state(*f.state, "plugin", "none").mode, "");
}

TEST(ExtRules, PolicyFilesSizesLinksAndSwitch) {
    ExtFixture f;
    fs::path proj = f.base / "proj";
    std::string id = f.add_project(proj, "p1", "Shop");
    // The size limit lies between these two files: 524287 bytes, one short of 512 KiB, is listed,
    // and 524288 is left out.
    write_file(proj / "AGENTS.md", std::string(524287, 'a'));
    write_file(proj / "GEMINI.md", std::string(524288, 'g'));
    write_file(proj / "CLAUDE.md", "claude");
    // Blank text, bytes that are not UTF-8 and a link leading out of the project each keep a file
    // off the list. The link at .tarnik/rules.md is listed because its target lies inside the
    // project.
    write_file(proj / "CONVENTIONS.md", " \n ");
    write_file(proj / ".cursorrules", "\xff\xfe");
    write_file(f.base / "id_ed25519", "PRIVATE KEY");
    fs::create_symlink(f.base / "id_ed25519", proj / ".windsurfrules");
    write_file(proj / "docs/rules.md", "inside");
    fs::create_directories(proj / ".tarnik");
    fs::create_symlink(proj / "docs/rules.md", proj / ".tarnik/rules.md");
    auto v = f.ok("project_ai_rules", {{"projectId", id}});
    std::vector<std::string> names;
    for (auto& x : v["files"]) names.push_back(x["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"CLAUDE.md", "AGENTS.md", ".tarnik/rules.md"}));
    EXPECT_EQ(v["files"][1]["size"], 524287);
    EXPECT_EQ(v["filesEnabled"], true);
    // The candidates are the file names looked for, whether or not they exist, so there are nine
    // although three files are listed.
    EXPECT_EQ(v["candidates"].size(), 9u);
    // With the switch off the rules view still answers and reports the setting, but the preview
    // takes in no policy files.
    f.ok("project_policy_files_set", {{"projectId", id}, {"enabled", false}});
    EXPECT_EQ(f.ok("project_ai_rules", {{"projectId", id}})["filesEnabled"], false);
    EXPECT_EQ(f.ok("ext_preview", {{"projectId", id}})["summary"]["policyFiles"], Json::array());
    EXPECT_EQ(f.err("project_ai_rules", {{"projectId", "nope"}}), "project not found");
}

TEST(ExtContext, GoldenTexts) {
    ExtFixture f;
    // Only the built-in rules and no project.
    auto v = f.ok("ext_preview", {{"projectId", nullptr}});
    std::string prompt = v["prompt"];
    // `rfind` with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(prompt.rfind("## GENERAL RULES (all projects — mandatory)\nYou MUST follow", 0), 0u);
    EXPECT_NE(prompt.find("\n1. **Protect secrets**: Never print"), std::string::npos);
    EXPECT_NE(prompt.find("\n7. **Explain simply**: Answer"), std::string::npos);

    {
        // With the built-in rules gone and no skills or plugins yet, no section has content and
        // the prompt is empty, without stray headers. The block ends the guard on the database
        // before the next command runs.
        auto db = f.state->db.lock();
        db->exec("DELETE FROM ai_rules");
    }
    EXPECT_EQ(f.ok("ext_preview", {{"projectId", nullptr}})["prompt"], "");

    fs::path proj = f.base / "proj";
    f.add_project(proj, "P", "Shop");
    // A policy file is cut in the prompt at 12000 bytes, so 20000 leaves the notice "truncated
    // 8000 bytes" in the expected text.
    write_file(proj / "AGENTS.md", std::string(20000, 'z'));
    // A rule without a title is printed as its trimmed content alone, with no bold part. The rule
    // for project Q must not show up in P's prompt.
    f.ok("ext_rule_save", {{"rule", rule("", "  untitled rule  ", "projects", {"P"})}});
    f.ok("ext_rule_save", {{"rule", rule("Other", "for Q", "projects", {"Q"})}});
    f.ok("ext_rule_save", {{"rule", rule("G", "global one")}});
    write_file(f.root / "skills/s1/SKILL.md", "---\nname: One\ndescription: does one\n---\nbody one");
    write_file(f.root / "skills/s2/SKILL.md", "---\nname: Two\n---\n  always body  ");
    // Mode "always" puts the trimmed body of s2 straight into the prompt and keeps it out of the
    // SKILLS list, where s1 appears with only its id, name and description. Neither s1 nor the
    // plugin has a saved state, yet both are included.
    f.ok("ext_set_state", {{"kind", "skill"}, {"id", "s2"}, {"value", {{"enabled", true}, {"scope", "global"}, {"mode", "always"}}}});
    write_file(f.root / "plugins/p/plugin.json",
               "{\"name\":\"P\",\"instructions\":\" use P \",\"tools\":[{\"name\":\"a\",\"command\":\"x\"},{\"name\":\"b\",\"command\":\"x\"}],"
               "\"mcpServers\":{\"m\":{\"command\":\"x\"}}}");
    v = f.ok("ext_preview", {{"projectId", "P"}});
    std::string expected =
        "## GENERAL RULES (all projects — mandatory)\nYou MUST follow every rule below in every answer, code change and "
        "command. When a rule conflicts with the default guidance above, the user's rule wins — except the safety rules "
        "(approvals, never revealing secrets).\n1. **G**: global one\n"
        "\n## PROJECT RULES — \"Shop\" (mandatory)\nThese rules apply only to this project. They override the general "
        "rules when they conflict (never the safety rules).\n1. untitled rule\n"
        "\n## PROJECT POLICY FILES (from the repository — follow them like project rules)\n"
        "\n### AGENTS.md\n" + std::string(12000, 'z') + "\n… [truncated 8000 bytes]\n"
        "\n## SKILLS\nSkills are packaged expert instructions installed by the user. When a request matches a skill's "
        "description, call `use_skill` with its id BEFORE doing the task and follow the returned instructions exactly. "
        "Use `read_skill_file` for any file the skill references.\n- `s1` — One: does one\n"
        "\n## ACTIVE SKILL: Two (id `s2`, always on)\nSkill folder: " + (f.root / "skills/s2").string() + "\nalways body\n"
        "\n## PLUGIN: P\nuse P";
    EXPECT_EQ(v["prompt"], expected);
    // Plugin tools are labelled with the plugin's name, while an MCP server gets a single
    // placeholder entry instead of its tools.
    EXPECT_EQ(v["tools"], Json::array({"P · a", "P · b", "P · MCP m (tools listed at chat start)"}));
    // List order: equal priorities by creation.
    EXPECT_EQ(v["summary"]["rules"], Json::array({"", "G"}));
    // The project gone: the header names "project" and no policy files come.
    {
        auto db = f.state->db.lock();
        db->exec("DELETE FROM projects");
    }
    // The rule is matched by the project id it was saved with, so it still applies after the
    // project's row is deleted.
    std::string gone = f.ok("ext_preview", {{"projectId", "P"}})["prompt"];
    EXPECT_NE(gone.find("## PROJECT RULES — \"project\" (mandatory)"), std::string::npos);
    EXPECT_EQ(gone.find("POLICY FILES"), std::string::npos);
}

}  // namespace
}  // namespace th::testing
