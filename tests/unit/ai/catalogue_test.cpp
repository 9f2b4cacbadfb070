/*
 * Checks the list of tools a model is offered: which built-in tools go with which facts about a
 * conversation, and how plugin tools are named, described and cut to length. One test compares the
 * complete list with a stored JSON file, while the others work on small inputs built by hand.
 * Naming goes through a set of used names that the caller holds and passes along, so the order of
 * calls decides who gets the plain name and who gets a numbered one. A plugin tool is first built
 * as an entry and later turned into the definition the model sees, and that later step has a
 * length limit of its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/catalogue.hpp"
#include "turn_env.hpp"

namespace th::test {
namespace {

// Keeps the order, so comparing the result also checks the order in which tools are offered.
std::vector<std::string> names(const std::vector<ai::ToolDef>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
}

Json as_json(const std::vector<ai::ToolDef>& defs) {
    // Starts as an array so that an empty catalogue becomes [] and not null.
    Json out = Json::array();
    for (const auto& d : defs) out.push_back({{"name", d.name}, {"description", d.description}, {"schema", d.schema}});
    return out;
}

ext::OfferedPluginTool ext_tool(const std::string& name, std::string description = "d") {
    ext::OfferedPluginTool t;
    t.offered_name = name;
    t.description = std::move(description);
    t.schema = {{"type", "object"}};
    return t;
}

// The full catalogue of a turn with every condition met, exactly as the model receives it.
TEST(Catalogue, GoldenFullCatalogue) {
    // The flags in order, as the table in the next test shows: project, server, pin, skills, plan
    // mode.
    ai::CatalogueFacts all{true, true, true, true, false};
    Json got = as_json(ai::assemble_catalogue(all, {ext_tool("demo__echo", "[Plugin Demo] echo")}));
    std::string golden = std::string(TH_SOURCE_DIR) + "/tests/fixtures/ai/catalogue_full.json";
    // With the variable set, the file is rewritten from the current output and the comparison
    // below then passes, so the changed file itself has to be read. The temporary stream closes at
    // the end of the statement, before the file is opened for reading.
    if (std::getenv("TH_UPDATE_GOLDEN")) std::ofstream(golden) << got.dump(2) << "\n";
    std::ifstream in(golden);
    ASSERT_TRUE(in) << "golden file missing";
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(got.dump(2) + "\n", ss.str());
}

TEST(Catalogue, WhatEachConversationIsOffered) {
    struct Case {
        const char* what;
        ai::CatalogueFacts facts;
        std::vector<std::string> names;
        Json location_enum;
    } cases[] = {
        {"nothing attached", {false, false, false, false, false}, {}, nullptr},
        {"only a server", {false, true, false, false, false},
         {"list_files", "read_file", "search_files", "write_file", "run_command", "read_logs"}, {"remote"}},
        {"project not pinned", {true, false, false, false, false},
         {"list_files", "read_file", "search_files", "write_file", "run_command"}, {"local"}},
        {"pinned project with server and skills",
         {true, true, true, true, false},
         {"list_files", "read_file", "search_files", "write_file", "run_command", "read_logs", "project_services",
          "deploy_preview", "deploy_project", "use_skill", "read_skill_file", "x__y"},
         {"local", "remote"}},
        {"plan mode", {true, true, true, false, true},
         {"list_files", "read_file", "search_files", "read_logs", "project_services", "deploy_preview", "x__y"},
         {"local", "remote"}},
        // A project's pin brings the deploy tools even without a conversation server.
        {"pinned, no conversation server", {true, false, true, false, false},
         {"list_files", "read_file", "search_files", "write_file", "run_command", "project_services",
          "deploy_preview", "deploy_project"},
         {"local"}},
    };
    for (const auto& c : cases) {
        // The plugin tool is chosen by the wording of the label: "pinned project" must stand at
        // its very start, so "pinned, no conversation server" gets none. Rewording a label can
        // change the input of its case.
        bool with_ext = std::string(c.what).find("pinned project") == 0 || std::string(c.what) == "plan mode";
        std::vector<ext::OfferedPluginTool> ext;
        if (with_ext) ext.push_back(ext_tool("x__y"));
        auto defs = ai::assemble_catalogue(c.facts, ext);
        EXPECT_EQ(names(defs), c.names) << c.what;
        // With nothing attached there is no first tool to look into. In the other cases it is
        // list_files, whose location values must name only the attached sides.
        if (!defs.empty()) {
            EXPECT_EQ(defs[0].schema["properties"]["location"]["enum"], c.location_enum) << c.what;
        }
    }
}

TEST(Catalogue, UniqueNames) {
    // The set grows with each unique_tool_name call, so the expectations below depend on their
    // order.
    ai::UsedToolNames used = ai::initial_used_tool_names();
    // Sanitising keeps one "_" per character, also for a character outside ASCII.
    EXPECT_EQ(ai::sanitize_tool_name("a.b c-Dé9"), "a_b_c-D_9");
    // Five letters of two bytes each give five underscores, not ten.
    EXPECT_EQ(ai::sanitize_tool_name("ابزار"), "_____");
    EXPECT_EQ(ai::unique_tool_name("a.b", "x", used), "a_b__x");
    // "a.b" and "a_b" both sanitise to a_b, so the second one collides and is numbered from 2.
    EXPECT_EQ(ai::unique_tool_name("a_b", "x", used), "a_b__x_2");
    EXPECT_EQ(ai::unique_tool_name("a.b", "x", used), "a_b__x_3");
    EXPECT_EQ(ai::unique_tool_name("tools", "list_files", used), "tools__list_files");
    EXPECT_EQ(ai::unique_tool_name(ext::slugify("My Plugin!"), "fetch page", used), "my-plugin__fetch_page");

    std::string first(34, 'f'), second(34, 's');  // a base of 70 characters
    std::string base = first + "__" + second;
    // The 34 + 2 + 34 characters are cut to 60.
    EXPECT_EQ(ai::unique_tool_name(first, second, used), base.substr(0, 60));
    // A numbered name is cut to 57 before its suffix, 59 characters in all, so the suffix is never
    // lost to the limit.
    EXPECT_EQ(ai::unique_tool_name(first, second, used), base.substr(0, 57) + "_2");
    EXPECT_EQ(ai::unique_tool_name(first, second, used), base.substr(0, 57) + "_3");
    // The built-in names in the set are never given out; the ones outside it are not guarded.
    EXPECT_EQ(used.count("read_logs"), 0u);
}

TEST(Catalogue, ExtensionToolEntries) {
    ai::UsedToolNames used = ai::initial_used_tool_names();
    ext::PluginRecord plugin;
    // The id and the name differ on purpose: a command tool takes its prefix from the id
    // (my_plug), an MCP tool from the slug of the name (my-plugin).
    plugin.id = "my.plug";
    plugin.name = "My Plugin!";
    plugin.path = "/ext/plugins/my.plug";
    ext::ExtState state;
    state.auto_approve = true;

    ext::ToolSpec spec;
    spec.name = "grep";
    spec.description = "Search";
    spec.input_schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
    auto cmd = ai::command_tool_entry(plugin, state, spec, used);
    EXPECT_EQ(cmd.offered_name, "my_plug__grep");
    EXPECT_EQ(cmd.description, "[Plugin My Plugin!] Search");
    EXPECT_EQ(cmd.schema, spec.input_schema);
    EXPECT_TRUE(cmd.auto_approve);
    EXPECT_TRUE(cmd.command.has_value());
    EXPECT_EQ(cmd.plugin_dir, plugin.path);

    // An MCP description of 5000 bytes is cut to 2000 inside the text and not cut again.
    ext::McpTool tool{"fetch page", std::string(5000, 'd'), {{"type", "object"}}};
    auto mcp = ai::mcp_tool_entry(plugin, state, "web", tool, 3, used);
    EXPECT_EQ(mcp.offered_name, "my-plugin__fetch_page");
    EXPECT_EQ(mcp.description, "[Plugin My Plugin! · MCP web] " + std::string(2000, 'd') + "\n… [truncated 3000 bytes]");
    EXPECT_EQ(mcp.mcp_index, 3u);
    EXPECT_FALSE(mcp.command.has_value());
    // The prefix, 2000 bytes and the marker stay below the 4000 that the definition allows, so the
    // text passes unchanged.
    EXPECT_EQ(ai::offered_tool_def(mcp).description, mcp.description);

    // A command tool's own long description is cut only in what the model sees.
    spec.description = std::string(5000, 'e');
    // The spec still has the name grep, which the first entry took from the same set, hence the
    // _2.
    auto long_cmd = ai::command_tool_entry(plugin, state, spec, used);
    EXPECT_EQ(long_cmd.offered_name, "my_plug__grep_2");
    std::string def = ai::offered_tool_def(long_cmd).description;
    EXPECT_EQ(def.substr(0, 4000), long_cmd.description.substr(0, 4000));
    // The prefix "[Plugin My Plugin!] " has 20 bytes, so the description has 5020 and the marker
    // reports 1020.
    EXPECT_EQ(def.substr(4000), "\n… [truncated " + std::to_string(long_cmd.description.size() - 4000) + " bytes]");
}

}  // namespace
}  // namespace th::test
