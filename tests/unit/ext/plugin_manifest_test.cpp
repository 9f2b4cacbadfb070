/*
 * Writes plugin folders to disk and checks what the loader makes of them: the record it builds,
 * the problems it lists and the order of both. A problem in one part of a plugin becomes a text in
 * the record's errors while the rest stays usable; a manifest that cannot be read as a whole loses
 * its own content but not the servers of .mcp.json. The last two tests cover placeholder expansion
 * and the overview command, which gathers all plugin folders under the fixture's root.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ext_env.hpp"

namespace th::testing {
namespace {

// The ASSERT macros cannot be used in a function that returns a value, so a missing record is
// noted as a failure and an empty one is returned, which lets the caller carry on without reading
// an empty optional.
ext::PluginRecord load(const fs::path& dir) {
    auto r = ext::load_plugin(dir);
    EXPECT_TRUE(r.has_value()) << dir;
    return r.value_or(ext::PluginRecord{});
}

TEST(ExtPlugin, ErrorsInOrderAndWhatSurvives) {
    ExtFixture f;
    fs::path p = f.root / "plugins/full";
    // Every problem of one folder, so their order shows.
    write_file(p / "plugin.json",
               "\xEF\xBB\xBF{\"name\":\"  \",\"instructions\":\"Do it.\",\"instructionsFile\":\"../outside.md\","
               "\"mcpServers\":\"missing.json\",\"author\":{\"name\":\"Ann\"},"
               "\"tools\":[{\"name\":\"ok\",\"command\":\"echo\",\"parameters\":\"text\"},"
               "{\"name\":\"blank\",\"command\":\"   \"}],\"skills\":[\"skills\",\"skills/one\"]}");
    write_file(p / ".mcp.json",
               "{\"mcpServers\":{\"b\":{\"command\":\"srv\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/x\",1,\"${PROJECT_ROOT}\"]},"
               "\"a\":{\"type\":\"sse\",\"command\":\"x\"},\"c\":{\"url\":\"http://x\"},\"d\":{\"args\":[]},"
               "\"e\":{\"type\":7,\"command\":\"\"}}}");
    // Both spellings of the file name, SKILL.md and skill.md, mark a skill folder.
    write_file(p / "skills/one/SKILL.md", "x");
    write_file(p / "skills/two/skill.md", "x");
    auto r = load(p);
    // The manifest's name is only blanks, so the folder name is used. That the author is read as
    // well shows that the byte order mark in front did not stop the parser.
    EXPECT_EQ(r.name, "full");
    EXPECT_EQ(r.author, "Ann");
    EXPECT_EQ(r.instructions, "Do it.");
    // The order is fixed: instructions file, the manifest's server file, the servers of .mcp.json
    // by key (a, c, d, although b was written first), then tools.
    ASSERT_EQ(r.errors.size(), 6u);
    EXPECT_EQ(r.errors[0].rfind("instructionsFile: ACCESS_DENIED::", 0), 0u) << r.errors[0];
    EXPECT_EQ(r.errors[1].rfind("mcpServers file: IO: ", 0), 0u) << r.errors[1];
    EXPECT_EQ(r.errors[2], "MCP server 'a': only stdio servers are supported");
    EXPECT_EQ(r.errors[3], "MCP server 'c': only stdio servers are supported");
    EXPECT_EQ(r.errors[4], "MCP server 'd': missing command");
    EXPECT_EQ(r.errors[5], "tool without name or command ignored");
    ASSERT_EQ(r.tools.size(), 1u);
    // "parameters" was text and not an object, so the tool stays and gets an empty object schema.
    EXPECT_EQ(r.tools[0].input_schema, Json({{"properties", Json::object()}, {"type", "object"}}));
    // "e" is kept although its type is a number and its command is empty; "d", which has no
    // command key at all, is an error.
    ASSERT_EQ(r.mcp_servers.size(), 2u);
    EXPECT_EQ(r.mcp_servers[0].name, "b");
    // The argument 1 is dropped for not being text, and the project placeholder becomes empty, as
    // no project is known when a plugin is loaded.
    EXPECT_EQ(r.mcp_servers[0].args, (std::vector<std::string>{(p / "x").string(), ""}));
    EXPECT_EQ(r.mcp_servers[1].name, "e");
    // "skills/one" is reached twice, through "skills" and by its own path, but is listed once.
    EXPECT_EQ(r.skill_folders, (std::vector<fs::path>{p / "skills/one", p / "skills/two"}));
}

TEST(ExtPlugin, ManifestFailuresRejectTheWholeFile) {
    ExtFixture f;
    struct Case {
        const char* manifest;
        const char* contains;
    } cases[] = {
        {"{\"tools\":[{\"name\":\"x\"}]}", "missing field `command`"},
        {"{\"tools\":[{\"name\":\"x\",\"command\":\"c\",\"inputSchema\":{},\"parameters\":{}}]}", "duplicate field"},
        {"{\"name\":5}", "invalid type: number 5, expected a string"},
        {"{\"name\":", "parse error"},
        {"[1]", "invalid type"},
    };
    for (const auto& c : cases) {
        fs::path p = f.root / "plugins/bad";
        // Each case starts from an empty folder, so nothing of the previous one can be picked up.
        fs::remove_all(p);
        write_file(p / ".claude-plugin/plugin.json", c.manifest);
        // Here the servers stand at the top level, without the "mcpServers" wrapper, and are read
        // all the same.
        write_file(p / ".mcp.json", "{\"s\":{\"command\":\"srv\"}}");
        auto r = load(p);
        ASSERT_FALSE(r.errors.empty()) << c.manifest;
        EXPECT_EQ(r.errors[0].rfind("plugin.json: ", 0), 0u) << r.errors[0];
        EXPECT_NE(r.errors[0].find(c.contains), std::string::npos) << r.errors[0];
        // A tool that lacks the command key rejects the whole manifest, unlike the blank command
        // in the test above, which costs only that tool.
        EXPECT_TRUE(r.tools.empty());
        EXPECT_EQ(r.mcp_servers.size(), 1u);
    }
    // A huge or non-UTF-8 manifest is an error text too.
    fs::path p = f.root / "plugins/huge";
    // 17 << 20 is 17,825,792 bytes of blanks. The message is about size, so the limit is applied
    // before the text is parsed.
    write_file(p / "plugin.json", std::string(17u << 20, ' '));
    EXPECT_EQ(load(p).errors.at(0).rfind("plugin.json: file is larger", 0), 0u);
    write_file(p / "plugin.json", "{\"name\":\"\xff\"}");
    EXPECT_EQ(load(p).errors.at(0).rfind("plugin.json: ", 0), 0u);
    // Not a plugin folder at all.
    fs::create_directories(f.root / "plugins/empty");
    // A folder without a manifest gives no record at all, not a record with errors.
    EXPECT_FALSE(ext::load_plugin(f.root / "plugins/empty"));
}

TEST(ExtPlugin, Placeholders) {
    ::setenv("THB_T_SET", "val", 1);
    ::setenv("THB_T_EMPTY", "", 1);
    ::unsetenv("THB_T_UNSET");
    ::setenv("THB_T_SELF", "<${THB_T_SELF}>", 1);
    fs::path plug("/plug"), proj("/proj");
    // A default applies only when the variable is unset: THB_T_EMPTY is set, so its default is
    // ignored, unlike ":-" in a shell. The name ends at the first ":-", which makes "a:-b" the
    // default in the sixth case. A placeholder that is never closed stays as text, and names are
    // case-sensitive.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"${CLAUDE_PLUGIN_ROOT}/a ${PLUGIN_DIR} ${THB_PLUGIN_DIR}", "/plug/a /plug /plug"},
        {"${PROJECT_ROOT}/x", "/proj/x"},
        {"${THB_T_SET}", "val"},
        {"${THB_T_UNSET:-dflt}|${THB_T_UNSET}", "dflt|"},
        {"${THB_T_EMPTY:-dflt}|${THB_T_EMPTY}", "|"},
        {"${THB_T_UNSET:-a:-b}", "a:-b"},
        {"${:-only}", "only"},
        {"${PLUGIN_DIR} ${THB_T_SET", "/plug ${THB_T_SET"},
        {"${thb_t_set:-case}", "case"},
    };
    for (const auto& c : cases) EXPECT_EQ(ext::expand_placeholders(c.in, plug, proj), c.out) << c.in;
    // A value that names itself stops, answering the text so far.
    std::string looped = ext::expand_placeholders("${THB_T_SELF}", plug, proj);
    // Each round puts one more "<" in front and expands the same name again, so only a size limit
    // ends it. The extra 30000 leaves room for the text added by the final round.
    EXPECT_LE(looped.size(), (1u << 20) + 30000);
    EXPECT_EQ(looped.rfind("<<<", 0), 0u);
}

TEST(ExtPlugin, OverviewOrderAndEntries) {
    ExtFixture f;
    // The folder is "zeta" but the name is "alpha", which tells the sort key: it comes before
    // "Beta" only when names are compared without regard to case, not by folder and not by byte.
    write_file(f.root / "plugins/zeta/plugin.json", "{\"name\":\"alpha\"}");
    fs::create_directories(f.root / "plugins/zeta/hooks");
    // A plain file and not a folder: the entry is reported as unsupported because it exists,
    // whatever it is.
    write_file(f.root / "plugins/zeta/output-styles", "");
    write_file(f.root / "plugins/zeta/commands/a.md", "");
    write_file(f.root / "plugins/zeta/commands/b.md", "");
    write_file(f.root / "plugins/zeta/skills/x/SKILL.md", "---\nname: Alpha\n---\n");
    write_file(f.root / "plugins/zeta/skills/y/SKILL.md", "---\nname: Beta\n---\n");
    write_file(f.root / "plugins/Beta/plugin.json", "{\"name\":\"Beta\",\"instructions\":\" \"}");
    write_file(f.root / "plugins/.hidden/plugin.json", "{}");
    auto ov = f.ok("ext_overview", Json::object());
    EXPECT_EQ(ov["root"], f.root.string());
    EXPECT_EQ(ov["rules"].size(), 7u);
    // The folder starting with a dot is passed over, although it holds a manifest.
    ASSERT_EQ(ov["plugins"].size(), 2u);
    const Json& a = ov["plugins"][0];
    EXPECT_EQ(a["id"], "zeta");
    EXPECT_EQ(a["skills"], Json::array({"Alpha", "Beta"}));
    EXPECT_EQ(a["unsupported"], Json::array({"hooks", "output-styles"}));
    EXPECT_EQ(a["commands"], 2);
    EXPECT_EQ(a["agents"], 0);
    EXPECT_EQ(a["state"]["mode"], "");
    // Instructions made up only of blanks count as none.
    EXPECT_EQ(ov["plugins"][1]["hasInstructions"], false);
    // The id is built from the folder names, while the displayed names come from the manifest and
    // the skill's header.
    EXPECT_EQ(ov["skills"][0]["id"], "zeta/x");
    EXPECT_EQ(ov["skills"][0]["pluginName"], "alpha");
}

}  // namespace
}  // namespace th::testing
