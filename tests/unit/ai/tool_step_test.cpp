// The tool step of the agent loop: events, approval, result texts, step records and the history.
#include "tool_env.hpp"

#include <signal.h>

#include "core/text.hpp"
#include "../support/waits.hpp"

using namespace th;
using namespace th::test;

namespace {

// The marker left at a cut; n is the number of bytes dropped, not the number kept.
std::string cut_line(size_t n) { return "[truncated " + std::to_string(n) + " bytes]"; }

// A read-only call in mode "read" goes straight from the call event to the result event. The same
// outcome has to appear in three places: the events, the step record and the history.
TEST(AiToolStep, ReadOnlyRunsUnaskedAndEverythingIsRecorded) {
    ToolTurn t;
    t.put("a.txt", "hello\n");
    EXPECT_EQ(t.step("read_file", {{"path", "a.txt"}}), "hello\n");
    EXPECT_EQ(t.kinds(), (std::vector<std::string>{"tool_call", "tool_result"}));
    auto call = t.events_of("tool_call")[0];
    EXPECT_EQ(call["sessionId"], "chat-1");
    // The plugin key is present but null for a built-in tool, and the comparison is exact, so an
    // added or missing key fails the test.
    EXPECT_EQ(call["data"], Json({{"id", "call-1"}, {"name", "read_file"}, {"args", {{"path", "a.txt"}}}, {"plugin", nullptr}}));
    auto res = t.events_of("tool_result")[0]["data"];
    EXPECT_EQ(res, Json({{"id", "call-1"}, {"name", "read_file"}, {"approved", true}, {"output", "hello\n"}, {"plugin", nullptr}}));
    ASSERT_EQ(t.steps.size(), 1u);
    // Unlike the result event, the step record keeps the arguments and has no call id.
    EXPECT_EQ(t.steps[0], Json({{"name", "read_file"}, {"args", {{"path", "a.txt"}}}, {"approved", true},
                                {"output", "hello\n"}, {"plugin", nullptr}}));
    EXPECT_EQ(t.history.back().tool_name, "read_file");
    EXPECT_EQ(t.history.back().kind, ai::AgentMessage::Kind::ToolResult);

    // A failing tool is its result text and still counts as approved.
    EXPECT_EQ(t.step("read_file", {{"path", "../x"}}).rfind("ERROR: ACCESS_DENIED::", 0), 0u);
    // approved tells what the gate decided, not whether the tool succeeded.
    EXPECT_EQ(t.steps[1]["approved"], true);
}

// Sends the same write twice, first refused and then approved, and checks that the refusal leaves
// no file behind.
TEST(AiToolStep, WriteAskedRefusedThenApproved) {
    ToolTurn t;
    const std::string persian = "کتابخانهها";  // ten letters, twenty bytes
    ASSERT_EQ(persian.size(), 20u);
    t.answer = false;
    EXPECT_EQ(t.step("write_file", {{"path", "f.txt"}, {"content", persian}}), kDeniedText);
    EXPECT_FALSE(std::filesystem::exists(t.project_dir.path() / "f.txt"));
    EXPECT_EQ(t.kinds(), (std::vector<std::string>{"tool_call", "approval", "tool_result"}));
    // The event carries the full content, while the step record below keeps only its length.
    EXPECT_EQ(t.events_of("tool_call")[0]["data"]["args"]["content"], persian);
    EXPECT_EQ(t.events_of("tool_result")[0]["data"]["approved"], false);
    EXPECT_EQ(t.steps[0]["approved"], false);
    // The length counts characters, not bytes: ten letters of two bytes each give "[10 chars]",
    // not 20.
    EXPECT_EQ(t.steps[0]["args"], Json({{"path", "f.txt"}, {"content", "[10 chars]"}}));
    EXPECT_EQ(t.steps[0]["output"], kDeniedText);

    t.answer = true;
    EXPECT_EQ(t.step("write_file", {{"path", "f.txt"}, {"content", persian}}), "File f.txt written successfully.");
    EXPECT_EQ(t.read("f.txt"), persian);
    EXPECT_EQ(t.activity("AI wrote local file f.txt"), 1);
    // A content that is no text counts as none.
    t.opts.mode = "full";
    t.step("write_file", {{"path", "g.txt"}, {"content", 5}});
    // Index 2 is the third call of this test, as records add up across steps.
    EXPECT_EQ(t.steps[2]["args"]["content"], "[0 chars]");
}

// Two refusals that differ in text and in record: a tool not on offer answers "unknown tool" with
// approved true, and a stopped turn answers with the denial text and approved false.
TEST(AiToolStep, UnofferedCallsAndAStoppedTurnRunNothing) {
    ToolTurn t;
    // Plan mode offers no writes: the call is refused before the gate, even with everything waived.
    t.setting("ai_auto_approve_all", "true");
    // Both tools exist in the executor, so only the catalogue can be what turns them away.
    t.withdraw("write_file");
    t.withdraw("run_command");
    EXPECT_EQ(t.step("write_file", {{"path", "w.txt"}, {"content", "x"}}), "ERROR: unknown tool");
    EXPECT_EQ(t.step("run_command", {{"command", "touch ran"}}), "ERROR: unknown tool");
    EXPECT_EQ(t.step("no_such_tool", Json::object()), "ERROR: unknown tool");
    EXPECT_FALSE(std::filesystem::exists(t.project_dir.path() / "w.txt"));
    EXPECT_FALSE(std::filesystem::exists(t.project_dir.path() / "ran"));
    EXPECT_TRUE(t.events_of("approval").empty());
    // An unoffered call never reaches the question, so it is not recorded as refused by the user.
    EXPECT_EQ(t.steps[2]["approved"], true);

    // Once the turn is stopped every remaining call is refused, approved false, nothing asked or run.
    t.offer("run_command");
    // The tool is on offer again and the mode is "full", which leaves the stop flag as the reason
    // for the refusals that follow.
    t.opts.mode = "full";
    t.cancel->store(true);
    // Drops the events of the first half so that the list of kinds below covers just the two
    // stopped calls.
    t.clear_events();
    EXPECT_EQ(t.step("run_command", {{"command", "touch ran"}}, "c2"), kDeniedText);
    // Reading normally needs no approval, yet a stopped turn refuses it as well.
    EXPECT_EQ(t.step("read_file", {{"path", "."}}, "c3"), kDeniedText);
    EXPECT_FALSE(std::filesystem::exists(t.project_dir.path() / "ran"));
    EXPECT_EQ(t.kinds(), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result"}));
    for (auto& e : t.events_of("tool_result")) EXPECT_EQ(e["data"]["approved"], false);
    EXPECT_EQ(t.steps.back()["approved"], false);
    // Without a catalogue nothing is offered.
    t.cancel->store(false);
    // step() always passes the catalogue, so the state is built by hand here with that last member
    // left out. The flag was cleared first because the denial text would otherwise hide the result
    // under test.
    auto c = t.ctx();
    ai::LoopState bare{c, t.history, t.ext, t.steps};
    ai::run_tool_step(bare, ai::ToolCall{"c4", "read_file", {{"path", "."}}});
    EXPECT_EQ(t.history.back().text, "ERROR: unknown tool");
}

// The cuts build on each other: the model copy is made from the tool's output, and the page and
// record copies are then made from the model copy.
TEST(AiToolStep, LongResultsAreCutForModelPageAndRecord) {
    ToolTurn t;
    std::string big(70000, 'a');
    t.put("big.txt", big);
    std::string got = t.step("read_file", {{"path", "big.txt"}});
    EXPECT_EQ(got.substr(0, 60000), big.substr(0, 60000));
    // 70000 bytes less the 60000 kept leaves 10000 for the marker.
    EXPECT_NE(got.find(cut_line(10000)), std::string::npos);
    EXPECT_LT(got.size(), 60100u);
    std::string page = t.events_of("tool_result")[0]["data"]["output"];
    EXPECT_EQ(page.substr(0, 4000), big.substr(0, 4000));
    // The count starts from the model copy, marker included, so it is a little over 56000 and not
    // the 66000 that the file itself would give.
    EXPECT_NE(page.find(cut_line(got.size() - 4000)), std::string::npos);
    std::string rec = t.steps[0]["output"];
    // The record is cut the same way but keeps 2000 bytes, half of what the page gets.
    EXPECT_NE(rec.find(cut_line(got.size() - 2000)), std::string::npos);
    EXPECT_LT(rec.size(), 2100u);
    // The history holds the one model copy.
    EXPECT_EQ(t.history.back().text, got);
}

struct SkillCase {
    const char* tool;
    Json input;
    std::string expect;  // exact text, or a prefix when it ends with "*"
};

// Runs the two skill tools through the step, covering how a skill is looked up, what its text
// looks like and which files may be read.
TEST(AiToolStep, SkillTools) {
    ToolTurn t;
    TempDir skills;
    // An empty skill_md creates the folder without a SKILL.md, which is the case of the skill
    // "empty".
    auto mk = [&](const std::string& folder, const std::string& skill_md) {
        std::filesystem::create_directories(skills.path() / folder);
        if (!skill_md.empty()) std::ofstream(skills.path() / folder / "SKILL.md") << skill_md;
        return skills.path() / folder;
    };
    auto deploy = mk("deploy-helper", "---\nname: Deploy Helper\ndescription: d\n---\nStep one.\n");
    std::ofstream(deploy / "notes.md") << "the notes";
    std::filesystem::create_directories(deploy / "ref");
    // The byte 0xff is not valid UTF-8; the answer has to hold the replacement character EF BF BD
    // in its place.
    std::ofstream(deploy / "ref/a.txt") << "a\xff";
    auto lone = mk("lone", "---\nname: Lone\n---\nAlone.\n");
    auto empty = mk("empty", "");
    // The link lies in the skill's folder but points out of it, so reading it must be refused just
    // like "../outside.txt". The listing leaves it out too, and "lone" shows "(none)".
    std::filesystem::create_symlink("/etc/passwd", lone / "leak");
    std::ofstream(skills.path() / "outside.txt") << "secret";
    t.ext.skills = {{"deploy-helper", "Deploy Helper", deploy}, {"lone", "Lone", lone}, {"empty", "Empty", empty}};

    // The text starts with the name and the absolute folder, then lists the other files with their
    // relative paths, SKILL.md excluded. The front matter and the final newline are removed from
    // the body.
    const std::string deploy_text = "# Skill: Deploy Helper\nSkill folder (absolute): " + deploy.string() +
                                    "\nFiles: notes.md, ref/a.txt\n\nStep one.";
    // use_skill takes the skill from "skill" or "name" and ignores case, outer spaces and
    // backticks, and it matches the folder-style id as well as the display name. read_skill_file
    // looks only at "skill", so a call with "name" ends up asking for ''.
    std::vector<SkillCase> cases = {
        {"use_skill", {{"name", "deploy-helper"}}, deploy_text},
        {"use_skill", {{"skill", "`DEPLOY HELPER`"}}, deploy_text},
        {"use_skill", {{"skill", " Deploy-Helper "}}, deploy_text},
        {"use_skill", {{"skill", "lone"}}, "# Skill: Lone\nSkill folder (absolute): " + lone.string() + "\nFiles: (none)\n\nAlone."},
        {"use_skill", {{"skill", "ghost"}}, "ERROR: unknown skill 'ghost'"},
        {"use_skill", {{"skill", "empty"}}, "ERROR: SKILL.md missing"},
        {"read_skill_file", {{"skill", "deploy-helper"}, {"path", "notes.md"}}, "the notes"},
        {"read_skill_file", {{"skill", "deploy-helper"}, {"path", "ref/a.txt"}}, "a\xEF\xBF\xBD"},
        {"read_skill_file", {{"name", "deploy-helper"}, {"path", "notes.md"}}, "ERROR: unknown skill ''"},
        {"read_skill_file", {{"skill", "deploy-helper"}, {"path", "../outside.txt"}}, "ERROR: ACCESS_DENIED::*"},
        {"read_skill_file", {{"skill", "lone"}, {"path", "leak"}}, "ERROR: ACCESS_DENIED::*"},
        {"read_skill_file", {{"skill", "lone"}, {"path", "missing"}}, "ERROR: IO: *"},
    };
    for (const auto& c : cases) {
        std::string got = t.step(c.tool, c.input);
        if (!c.expect.empty() && c.expect.back() == '*')
            EXPECT_EQ(got.rfind(c.expect.substr(0, c.expect.size() - 1), 0), 0u) << c.input.dump() << " → " << got;
        else
            EXPECT_EQ(got, c.expect) << c.input.dump();
    }
    // None of these calls asks the user, not even those that end in an error.
    EXPECT_TRUE(t.events_of("approval").empty());
    // The executor does not answer the skill tools itself.
    EXPECT_EQ(t.exec("use_skill", {{"skill", "lone"}}), "ERROR: unknown tool");
}

// Turns the result object of an MCP tool call into the single text the model reads.
TEST(AiToolStep, McpResultTexts) {
    struct Case {
        Json result;
        std::string text;
    };
    // Blocks are joined by newlines. A text block whose text is no string counts as empty, which
    // explains the leading newline before the odd block, itself shown as JSON. structuredContent
    // is used when content is empty, and null gives nothing. Only a boolean true in isError adds
    // the "ERROR: " prefix; the string "true" does not.
    std::vector<Case> cases = {
        {{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}, "a\nb"},
        {{{"content", {{{"type", "image"}, {"data", "…"}, {"mimeType", "image/png"}}, {{"type", "audio"}}}}},
         "[image content: image/png]\n[audio content: ?]"},
        {{{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///x"}, {"text", "body"}}}},
                       {{"type", "resource"}, {"resource", {{"uri", "file:///y"}}}},
                       {{"type", "resource_link"}, {"uri", "file:///z"}}}}},
         "body\n[resource file:///y]\n[resource link file:///z]"},
        {{{"content", {{{"type", "text"}, {"text", 5}}, {{"kind", "odd"}}}}}, "\n{\"kind\":\"odd\"}"},
        {{{"content", Json::array()}, {"structuredContent", {{"n", 1}}}}, "{\"n\":1}"},
        {{{"structuredContent", nullptr}}, ""},
        {{{"content", {{{"type", "text"}, {"text", "boom"}}}}, {"isError", true}}, "ERROR: boom"},
        {{{"content", {{{"type", "text"}, {"text", "fine"}}}}, {"isError", "true"}}, "fine"},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::mcp_result_text(c.result), c.text) << c.result.dump();
}

}  // namespace

namespace {

// Built from the source folder, so it does not depend on the directory the tests are started in.
std::filesystem::path everything_bin() {
    return std::filesystem::path(TH_SOURCE_DIR) / "tests/fixtures/mcp/node_modules/.bin/mcp-server-everything";
}

// Uses a real MCP server process and follows one plugin tool through running unasked, being
// refused, failing and losing its server.
TEST(AiToolStep, McpToolsOfTrustedAndUntrustedPlugins) {
    ASSERT_TRUE(std::filesystem::exists(everything_bin()))
        << "run scripts/deps.sh: the MCP fixture servers are not installed";
    ToolTurn t;
    ext::McpServerSpec spec;
    spec.name = "everything";
    spec.command = everything_bin().string();
    spec.args = {"stdio"};
    t.ext.mcp.push_back(ext::mcp_connect(spec, t.project_dir.path()));
    // The pid is saved now because the client it comes from is gone by the time the test checks
    // that the process ended.
    pid_t server = t.ext.mcp[0].client->pid();
    ext::OfferedPluginTool echo;
    echo.offered_name = "everything__echo";
    echo.plugin_name = "Demo";
    echo.tool_name = "echo";
    // An index into t.ext.mcp, where the server connected above is the first entry.
    echo.mcp_index = 0;
    echo.auto_approve = true;
    t.ext.tool_entries.push_back(echo);
    // A plugin entry alone is not enough: the step refuses names that are missing from the
    // catalogue.
    t.offer("everything__echo");
    const Json plugin = {{"name", "Demo"}, {"tool", "echo"}};

    // Trusted: runs without a question, even in mode "edit".
    t.opts.mode = "edit";
    std::string got = t.step("everything__echo", {{"message", "hi there"}});
    EXPECT_NE(got.find("hi there"), std::string::npos) << got;
    EXPECT_EQ(got.rfind("ERROR", 0), std::string::npos) << got;
    EXPECT_EQ(t.kinds(), (std::vector<std::string>{"tool_call", "tool_result"}));
    EXPECT_EQ(t.events_of("tool_call")[0]["data"]["plugin"], plugin);
    EXPECT_EQ(t.events_of("tool_result")[0]["data"]["plugin"], plugin);
    EXPECT_EQ(t.steps[0]["plugin"], plugin);
    EXPECT_EQ(t.activity("AI used plugin tool Demo \u00b7 echo"), 1);

    // Untrusted: asked even in mode "edit"; a refusal runs nothing.
    t.ext.tool_entries[0].auto_approve = false;
    t.answer = false;
    // Otherwise the kinds and approvals of the first call would mix with those of the refused one.
    t.clear_events();
    EXPECT_EQ(t.step("everything__echo", {{"message", "again"}}), kDeniedText);
    auto asked = t.events_of("approval");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["data"]["plugin"], plugin);
    // There is no preview for a plugin tool, but the key is still sent as null.
    EXPECT_EQ(asked[0]["data"]["preview"], nullptr);
    // Still the one row of the first call, which shows that the refused call did not run.
    EXPECT_EQ(t.activity("AI used plugin tool Demo \u00b7 echo"), 1);

    // The server's own refusal of bad arguments is the result; a tool whose server is gone fails.
    t.answer = true;
    // An array stands where the tool expects an object; the question is answered with yes, so the
    // call goes through and the error is its result.
    got = t.step("everything__echo", Json::array({1, 2}));
    EXPECT_EQ(got.rfind("ERROR: ", 0), 0u) << got;
    // Only index 0 exists, so 3 points at no server. The error then names the plugin, not the
    // tool.
    t.ext.tool_entries[0].mcp_index = 3;
    EXPECT_EQ(t.step("everything__echo", {{"message", "x"}}), "ERROR: Demo: MCP server is not running");
    // The turn's end releases the server.
    t.ext.mcp.clear();
    // Signal 0 sends nothing and only asks whether the pid exists. A child that ended but was not
    // yet waited for still counts as existing, so this passes only after the process has been
    // reaped as well.
    EXPECT_TRUE(wait_until([&] { return ::kill(server, 0) != 0; }));
}

}  // namespace
