// Plugin command tools run against the fixture plugin's bash and python3 tools: what the program is
// given, the result text, the limits and the failures.
#include "ai/plugin_tools.hpp"
#include "ai/turn.hpp"
#include "cli_env.hpp"
#include "turn_env.hpp"
#include "../support/error_of.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

const fs::path kPlugin = fs::path(TH_SOURCE_DIR) / "tests" / "fixtures" / "ai-plugin";

// Leaving out the timeout leaves it unset, which is not the same as 0: the limits checked further
// down differ for the two.
ext::ToolSpec tool(const std::string& name, const std::string& command, std::vector<std::string> args = {},
                   std::optional<uint64_t> timeout = std::nullopt) {
    ext::ToolSpec s;
    s.name = name;
    s.command = command;
    s.args = std::move(args);
    s.timeout = timeout;
    return s;
}

// Turns the tool's "key:value" lines into lists by key. Only the first colon splits, so values may
// hold more of them, and a repeated key such as "arg" collects its values in order. Lines without
// a colon are dropped.
std::map<std::string, std::vector<std::string>> report(const std::string& text) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto c = line.find(':'); c != std::string::npos) out[line.substr(0, c)].push_back(line.substr(c + 1));
    return out;
}

}  // namespace

TEST(AiPluginTools, WhatTheProgramIsGiven) {
    TempDir project;
    // Covers a placeholder inside a longer argument, a number, the plugin folder variable, a name
    // the input lacks, an object and two placeholders side by side.
    auto spec = tool("report", "./tools/report.sh", {"--q={{query}}", "{{n}}", "${CLAUDE_PLUGIN_ROOT}/x", "{{missing}}", "{{obj}}", "{{a}}{{b}}"});
    // The tool must still see its real name, "report": a spec cannot override THB_TOOL_NAME
    // through its own environment.
    spec.env = {{"EXTRA", "${PROJECT_ROOT}/e"}, {"THB_TOOL_NAME", "spoofed"}};
    // The query holds shell characters. It has to arrive as one unchanged argument, which would
    // fail if a shell read the command line.
    Json input = {{"query", "abc; rm -rf / $(id)"}, {"n", 5}, {"obj", {{"k", true}}}, {"b", "{{a}}"}, {"a", "A"}};
    auto r = report(ai::run_plugin_tool(spec, kPlugin, project.path(), input));
    // Members replace in name order, each on the previous result: {{a}} first, then {{b}} brings a new {{a}}.
    EXPECT_EQ(r["arg"], (std::vector<std::string>{"--q=abc; rm -rf / $(id)", "5", kPlugin.string() + "/x", "{{missing}}",
                                                  "{\"k\":true}", "A{{a}}"}));
    // The tool reports how many bytes it read, which must equal the length of the whole input
    // text.
    EXPECT_EQ(r["stdin"], std::vector<std::string>{std::to_string(input.dump().size())});
    EXPECT_EQ(r["tool-args"], std::vector<std::string>{input.dump()});
    EXPECT_EQ(r["name"], std::vector<std::string>{"report"});
    EXPECT_EQ(r["plugin"], std::vector<std::string>{kPlugin.string() + "|" + kPlugin.string()});
    EXPECT_EQ(r["project"], std::vector<std::string>{project.str()});
    EXPECT_EQ(r["extra"], std::vector<std::string>{project.str() + "/e"});
    // The program runs in the plugin folder even when a project folder is given.
    EXPECT_EQ(r["cwd"], std::vector<std::string>{kPlugin.string()});

    // An input that is not an object: "{}" everywhere and no placeholder replaced.
    auto s = report(ai::run_plugin_tool(tool("report", "./tools/report.sh", {"{{query}}"}), kPlugin, std::nullopt, "abc"));
    EXPECT_EQ(s["arg"], std::vector<std::string>{"{{query}}"});
    EXPECT_EQ(s["tool-args"], std::vector<std::string>{"{}"});
    // Two bytes, the length of "{}".
    EXPECT_EQ(s["stdin"], std::vector<std::string>{"2"});
    // Without a project the value is empty, but the line is still reported.
    EXPECT_EQ(s["project"], std::vector<std::string>{""});

    // THB_TOOL_ARGS carries an input text up to 29,999 bytes; above it only standard input does.
    for (std::size_t size : {29'999u, 30'000u}) {
        // The wrapping {"q":""} takes 8 bytes, so 29,991 letters make a text of 29,999 bytes and
        // 29,992 make one of 30,000.
        Json big = {{"q", std::string(size - 8, 'x')}};
        ASSERT_EQ(big.dump().size(), size);
        auto b = report(ai::run_plugin_tool(tool("report", "./tools/report.sh"), kPlugin, std::nullopt, big));
        EXPECT_EQ(b["stdin"], std::vector<std::string>{std::to_string(size)});
        // Both sides are conditions: "<unset>" must appear at 30,000 bytes and must not appear at
        // 29,999.
        EXPECT_EQ(b["tool-args"].at(0) == "<unset>", size == 30'000u) << size;
    }
}

TEST(AiPluginTools, ResultTexts) {
    struct Case {
        ext::ToolSpec spec;
        Json input;
        std::string want;
    };
    // A failing program is a result here, not an exception. The text starts with the exit code, or
    // None after a signal, then has the output and, under its own heading, the error output. The
    // ".\" form works like "./", and a bare name such as "true" needs no file in the plugin.
    std::vector<Case> cases = {
        {tool("q", "./tools/quiet.sh"), nullptr, "(no output)"},
        {tool("q", "./tools/quiet.sh", {"exit", "2"}), nullptr, "exit code: 2\n"},
        {tool("q", "./tools/quiet.sh", {"signal"}), nullptr, "exit code: None\n"},
        {tool("q", ".\\tools/quiet.sh"), nullptr, "(no output)"},
        {tool("x", "./tools/sub/x.py"), {{"query", 5}}, "python says 5\n"},
        {tool("x", "./tools/sub/x.py"), {{"query", "q"}, {"fail", true}}, "exit code: 2\npython says q\n\n--- stderr ---\nbad thing\n"},
        {tool("t", "true"), nullptr, "(no output)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::run_plugin_tool(c.spec, kPlugin, std::nullopt, c.input), c.want) << c.spec.command;
}

TEST(AiPluginTools, FailuresAndLimits) {
    EXPECT_EQ(error_of([] { ai::run_plugin_tool(tool("x", "./../x"), kPlugin, std::nullopt, nullptr); }).rfind("ACCESS_DENIED::", 0), 0u);
    // The path is judged as a whole: "tools" goes one level down and the two ".." go two up, which
    // ends outside the plugin folder.
    EXPECT_EQ(error_of([] { ai::run_plugin_tool(tool("x", "./tools/../../x"), kPlugin, std::nullopt, nullptr); }).rfind("ACCESS_DENIED::", 0), 0u);
    // Two dots first is not a "./" path: taken as written, and not found.
    EXPECT_EQ(error_of([] { ai::run_plugin_tool(tool("x", "../nope-tool"), kPlugin, std::nullopt, nullptr); }),
              "../nope-tool: No such file or directory");
    // A bare name that cannot be found gives the same kind of message as a path.
    EXPECT_EQ(error_of([] { ai::run_plugin_tool(tool("x", "no-such-tool-7f3a"), kPlugin, std::nullopt, nullptr); }),
              "no-such-tool-7f3a: No such file or directory");

    // A tool that neither reads 1 MiB of input nor ends is stopped at its limit with its group.
    TempDir t;
    // The input is far larger than a pipe usually holds, so writing it cannot finish while the
    // tool does not read. The limit must therefore also cover the time spent writing.
    auto stall = tool("stall", "./tools/stall.sh", {}, 0);
    // The script writes its process id to this file, which lets the test look for survivors
    // afterwards.
    stall.env = {{"PID_FILE", (t / "pid").string()}};
    const Json big = {{"q", std::string(1 << 20, 'x')}};
    auto pid = pid_before_limit([&](std::optional<std::chrono::milliseconds> limit) {
        // Removes the file of an earlier call, so that the id read below belongs to this run.
        // Removing a file that is not there is no error.
        fs::remove(t / "pid");
        EXPECT_EQ(error_of([&] { ai::run_plugin_tool(stall, kPlugin, std::nullopt, big, limit); }), "tool stall timed out");
        return pid_in(t / "pid");
    });
    ASSERT_TRUE(pid) << "the tool never got as far as writing its pid";
    // The whole process group must be gone, not just the script, or its children would outlive the
    // tool call.
    EXPECT_EQ(members_left(*pid), std::vector<int>{});

    using std::chrono::seconds;
    // Unset means 120 seconds, and given values are held between 1 and 1800: 0 becomes 1, 30
    // stays, 5000 becomes 1800.
    EXPECT_EQ(ai::plugin_tool_limit(tool("a", "x")), seconds(120));
    EXPECT_EQ(ai::plugin_tool_limit(tool("a", "x", {}, 0)), seconds(1));
    EXPECT_EQ(ai::plugin_tool_limit(tool("a", "x", {}, 30)), seconds(30));
    EXPECT_EQ(ai::plugin_tool_limit(tool("a", "x", {}, 5000)), seconds(1800));
}

TEST(AiPluginTools, TurnRunsTheOfferedTool) {
    TurnEnv env;
    TempDir project;
    auto ctx = env.context(env.session(std::nullopt, std::nullopt));
    // This folder must reach the tool as its project, which the report below checks.
    ctx.project_dir = project.path();
    ext::OfferedPluginTool offered;
    offered.plugin_name = "cmd-tools";
    offered.tool_name = "report";
    // The relative command "./tools/report.sh" is found from this folder.
    offered.plugin_dir = kPlugin;
    offered.command = tool("report", "./tools/report.sh");
    EXPECT_EQ(report(ai::run_plugin_command_tool(ctx, offered, Json::object()))["project"], std::vector<std::string>{project.str()});
    offered.command = tool("broken", "no-such-tool-7f3a");
    // A start failure passes through the turn's wrapper as the same error text that the direct
    // call gives.
    EXPECT_EQ(error_of([&] { ai::run_plugin_command_tool(ctx, offered, nullptr); }), "no-such-tool-7f3a: No such file or directory");
}
