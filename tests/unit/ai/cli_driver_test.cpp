// The command-line tool driver's pieces: the command lines, the reading of both tools' output
// records, the search for the program and its version check, the status and sign-in commands.
#include <sys/stat.h>

#include <thread>

#include "ai/cli.hpp"
#include "ai_env.hpp"
#include "cli_env.hpp"
#include "core/text.hpp"
#include "../support/error_of.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

// Fills a provider record in memory, so the argument and folder functions can be called with no
// database behind them. Passing nullptr for the options gives a JSON null, which one row below
// uses to stand for a provider without options.
ai::AiProvider provider(const std::string& kind, Json options, const std::string& model = "") {
    ai::AiProvider p;
    p.id = "p1";
    p.name = "My CLI";
    p.kind = kind;
    p.model = model;
    p.options = std::move(options);
    return p;
}

// The tail of the expected command line under read permission: the flag first, then one tool per
// argument. Whole vectors are compared, so the order here has to match what build_cli_args
// produces.
const std::vector<std::string> kReadTools = {"--allowedTools", "Read", "Grep", "Glob", "LS", "WebFetch", "WebSearch", "TodoWrite"};

// Takes the first list by value and appends to that copy, so a shared prefix such as claude_stream
// stays unchanged from row to row and calls can be nested.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The default body prints "2.0.31 (Claude Code)" whatever its arguments, a line that the version
// check accepts for claude. The temporary stream is closed at the end of its statement, so the
// script is complete before it is made executable. Without the chmod the search would pass the
// file over.
void executable(const fs::path& p, const std::string& body = "#!/bin/sh\necho 2.0.31 '(Claude Code)'\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
}

// Adds the tool commands to the base fixture's registry, so that tests can call them by name
// through ok and err. The base is built before this constructor's body runs, so d and ai are ready
// by then.
struct CliCommands : AiCommands {
    ext::ExtensionsRoot root;
    CliCommands() { ai::register_cli_commands(d.registry(), ai, root); }
};

}  // namespace

TEST(AiCliDriver, CommandLines) {
    struct Case {
        std::string kind;
        Json options;
        std::string model;
        std::optional<std::string> resume;
        bool stream;
        std::vector<std::string> want;
    };
    // The prefix for a streamed Claude run. Rows with stream set to false expect "--output-format
    // text" and no --verbose in its place.
    const std::vector<std::string> claude_stream = {"-p", "--output-format", "stream-json", "--verbose"};
    // Gemini's -p takes a fixed sentence as its value, because the real prompt is sent on standard
    // input and does not appear among the arguments.
    const std::vector<std::string> gemini_p = {"-p", "Follow the instructions given on standard input."};
    // An empty permission or missing options fall back to read, and "READ" gives the same result.
    // The model is trimmed, so "  opus " becomes "opus". Effort is matched by exact spelling:
    // "max" and "xhigh" are passed on, "Low" is dropped. Gemini gets neither the effort nor the
    // session to resume, its "plan" becomes the default approval mode, and "auto" and "edit" both
    // become auto_edit.
    std::vector<Case> cases = {
        {"claude-cli", {{"permission", "edit"}}, "", std::nullopt, true,
         cat(claude_stream, {"--permission-mode", "acceptEdits", "--allowedTools", "Read", "Grep", "Glob", "LS", "WebFetch",
                             "WebSearch", "Edit", "MultiEdit", "Write", "NotebookEdit", "TodoWrite"})},
        {"claude-cli", {{"permission", "read"}}, "", std::nullopt, true, cat(cat(claude_stream, {"--permission-mode", "default"}), kReadTools)},
        {"claude-cli", {{"permission", "READ"}}, "", std::nullopt, true, cat(cat(claude_stream, {"--permission-mode", "default"}), kReadTools)},
        {"claude-cli", {{"permission", ""}}, "", std::nullopt, true, cat(cat(claude_stream, {"--permission-mode", "default"}), kReadTools)},
        {"claude-cli", nullptr, "", std::nullopt, true, cat(cat(claude_stream, {"--permission-mode", "default"}), kReadTools)},
        {"claude-cli", {{"permission", "full"}, {"effort", "max"}}, "  opus ", "s-1", false,
         {"-p", "--output-format", "text", "--model", "opus", "--resume", "s-1", "--effort", "max", "--permission-mode",
          "bypassPermissions"}},
        {"claude-cli", {{"permission", "plan"}, {"effort", "Low"}}, "", std::nullopt, false,
         {"-p", "--output-format", "text", "--permission-mode", "plan"}},
        {"claude-cli", {{"permission", "auto"}, {"effort", "xhigh"}}, "", std::nullopt, false,
         {"-p", "--output-format", "text", "--effort", "xhigh", "--permission-mode", "auto"}},
        {"gemini-cli", {{"permission", "plan"}, {"effort", "max"}}, "", "s-1", true,
         cat(gemini_p, {"--output-format", "stream-json", "--approval-mode", "default"})},
        {"gemini-cli", {{"permission", "auto"}}, " flash ", std::nullopt, false, cat(gemini_p, {"-m", "flash", "--approval-mode", "auto_edit"})},
        {"gemini-cli", {{"permission", "edit"}}, "", std::nullopt, false, cat(gemini_p, {"--approval-mode", "auto_edit"})},
        {"gemini-cli", {{"permission", "full"}}, "", std::nullopt, false, cat(gemini_p, {"--approval-mode", "yolo"})},
    };
    for (const auto& c : cases) {
        auto args = ai::build_cli_args(provider(c.kind, c.options, c.model), c.resume, c.stream);
        EXPECT_EQ(args, c.want) << c.kind << " " << c.options.dump();
    }

    // Padding goes first, then the quotes, so a path pasted with both still names the folder.
    // Gemini has no account folder even when the option is set, and a pair of quotes around
    // nothing counts as not set.
    EXPECT_EQ(ai::cli_config_dir(provider("claude-cli", {{"configDir", "  \"/tmp/acct\" "}})), "/tmp/acct");
    EXPECT_EQ(ai::cli_config_dir(provider("gemini-cli", {{"configDir", "/tmp/acct"}})), std::nullopt);
    EXPECT_EQ(ai::cli_config_dir(provider("claude-cli", {{"configDir", " \"\" "}})), std::nullopt);
}

TEST(AiCliDriver, OutputRecordsOfBothTools) {
    // One state is passed to each call in turn. It carries the session id, the result and the
    // cost, and also whether text has come before, so the expectations below depend on the order
    // of the lines.
    ai::CliState st;
    // Flattens an event to "kind|id|name|text", where 0 is text, 1 a tool use and 2 a tool result.
    // A tool's input is not part of the string, so these comparisons don't cover it.
    auto texts = [](const std::vector<ai::CliEvent>& evs) {
        std::vector<std::string> out;
        for (auto& e : evs) out.push_back(std::to_string(static_cast<int>(e.kind)) + "|" + e.id + "|" + e.name + "|" + e.text);
        return out;
    };
    using V = std::vector<std::string>;
    // Claude Code's stream.
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"system","subtype":"init","session_id":"s-1"})", st)), V{});
    EXPECT_EQ(st.session_id, "s-1");
    // Four content items give two events: the empty text block and the bare 7 are dropped without
    // disturbing their neighbours. The first text of the run gets no separator.
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"One"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a.txt"}},{"type":"text","text":""},7]}})", st)),
              (V{"0|||One", "1|t1|Read|"}));
    // Text after earlier text starts with a blank line, so "One" and "Two" don't run together when
    // the pieces are joined. A tool use without a name is called "tool" and keeps an empty id.
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Two"},{"type":"tool_use"}]}})", st)),
              (V{"0|||\n\nTwo", "1||tool|"}));
    // A result given as a list keeps its text parts, joined by a line feed: "a", a part without
    // text, "b" becomes "a\nb". A value that is neither string nor list is written as JSON, so 5
    // becomes "5".
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"x":1},{"type":"text","text":"b"}]},{"type":"tool_result","content":5}]}})", st)),
              (V{"2|t1||a\nb", "2|||5"}));
    // The closing record is read through the state: it fills result and cost, and its session id
    // replaces the one from the init record, so the later id is the one left for resuming.
    ai::parse_cli_line(R"({"type":"result","result":"Final","total_cost_usd":0.25,"session_id":"s-2"})", st);
    EXPECT_EQ(st.result, "Final");
    EXPECT_EQ(st.cost, 0.25);
    EXPECT_EQ(st.session_id, "s-2");
    // A closing record without a cost clears the 0.25 left by the one before it, so an old cost
    // can't be reported for a newer result.
    ai::parse_cli_line(R"({"type":"result","result":""})", st);
    EXPECT_EQ(st.cost, std::nullopt);
    // With neither a result nor a subtype there is nothing to quote, so the text falls back to
    // "ERROR: error". The Gemini part below has a subtype and gets "ERROR: max_turns".
    ai::parse_cli_line(R"({"type":"result","is_error":true})", st);
    EXPECT_EQ(st.result, "ERROR: error");

    // Gemini's stream, plain lines and records of no interest.
    ai::CliState g;
    // The tool repeats the user's own message in its stream. It has to yield no event, or the
    // question would show up inside the answer.
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"message","role":"user","content":"hi"})", g)), V{});
    // These messages are pieces of one text, so unlike Claude's blocks they are passed on with no
    // separator: "Hel" and "lo" join to "Hello".
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"message","role":"assistant","content":"Hel"})", g)), V{"0|||Hel"});
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"message","role":"assistant","content":"lo"})", g)), V{"0|||lo"});
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"tool_use","tool_id":"g1","tool_name":"ls","parameters":{"dir":"."}})", g)), V{"1|g1|ls|"});
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"tool_result","tool_id":"g1","output":"x.txt"})", g)), V{"2|g1||x.txt"});
    // An error in the stream becomes text of the answer, set off by a blank line. If it has no
    // message, the whole record is written out instead, with its keys in the order received.
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"error","message":"quota"})", g)), V{"0|||\n\nERROR: quota\n"});
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"error","code":3})", g)), V{"0|||\n\nERROR: {\"type\":\"error\",\"code\":3}\n"});
    ai::parse_cli_line(R"({"type":"result","is_error":true,"subtype":"max_turns"})", g);
    EXPECT_EQ(g.result, "ERROR: max_turns");
    // A line that isn't JSON is taken as text and gets back the line feed that was cut off when
    // the output was split. Blank lines give nothing, and neither does "42", which is valid JSON
    // but not an object.
    EXPECT_EQ(texts(ai::parse_cli_line("plain words", g)), V{"0|||plain words\n"});
    EXPECT_EQ(texts(ai::parse_cli_line("   ", g)), V{});
    EXPECT_EQ(texts(ai::parse_cli_line("42", g)), V{});
    EXPECT_EQ(texts(ai::parse_cli_line(R"({"type":"stats"})", g)), V{});
}

TEST(AiCliDriver, EventsAndStepsOfTheToolsOwnCalls) {
    std::vector<Json> sent;
    ai::CliEventSink sink;
    sink.provider_name = "Claude here";
    // Records each call with all three keys, turning an absent text or absent data into JSON null,
    // so the checks can index an entry without first asking what it holds.
    sink.emit = [&](const std::string& kind, const std::optional<std::string>& text, const std::optional<Json>& data) {
        sent.push_back({{"kind", kind}, {"text", text ? Json(*text) : Json()}, {"data", data ? *data : Json()}});
    };
    ai::CliEvent use{ai::CliEvent::Kind::ToolUse, "", "t1", "Write", {{"file_path", "a.txt"}, {"content", "hello"}, {"old_string", 3}}};
    // The use has to be mapped before its result. The sink looks up the name and arguments by the
    // id "t1" when the result arrives.
    ai::map_cli_event(sink, use);
    ai::map_cli_event(sink, ai::CliEvent{ai::CliEvent::Kind::ToolResult, std::string(5000, 'x'), "t1", "", nullptr});
    // No tool use with this id came before, so the result is still reported, but with an empty
    // name, and its stored step has null arguments.
    ai::map_cli_event(sink, ai::CliEvent{ai::CliEvent::Kind::ToolResult, "out", "never", "", nullptr});
    ai::map_cli_event(sink, ai::CliEvent{ai::CliEvent::Kind::Text, "hi", "", "", nullptr});
    ASSERT_EQ(sent.size(), 4u);
    // Bulky arguments are replaced by their length: "hello" becomes "[5 chars]", and the number 3,
    // not being a string, becomes "[0 chars]". The file_path is kept and copied to "path".
    EXPECT_EQ(sent[0]["data"].dump(),
              R"({"args":{"file_path":"a.txt","content":"[5 chars]","old_string":"[0 chars]","path":"a.txt"},"id":"t1","name":"Write","plugin":{"name":"Claude here","tool":"Write"}})");
    // The 5000 characters are cut to 4000 for the event, while the step kept with the answer is
    // cut to 2000, as checked further down.
    EXPECT_EQ(sent[1]["data"]["output"], truncate_output(std::string(5000, 'x'), 4000));
    EXPECT_EQ(sent[2]["data"].dump(), R"({"approved":true,"id":"never","name":"","output":"out","plugin":{"name":"Claude here","tool":""}})");
    EXPECT_EQ(sent[3]["kind"], "delta");
    EXPECT_EQ(sent[3]["text"], "hi");
    // Four events leave two steps, because a step is added when a result arrives. The tool use and
    // the text add none.
    ASSERT_EQ(sink.steps.size(), 2u);
    EXPECT_EQ(sink.steps[0]["output"], truncate_output(std::string(5000, 'x'), 2000));
    EXPECT_EQ(sink.steps[0]["args"]["path"], "a.txt");
    EXPECT_EQ(sink.steps[1].dump(), R"({"approved":true,"args":null,"name":"","output":"out","plugin":{"name":"Claude here","tool":""}})");
    // Arguments that aren't an object have no keys to shorten or rename and come back unchanged.
    EXPECT_EQ(ai::normalise_tool_args("text"), "text");
}

TEST(AiCliDriver, SearchOrderOfTheProgram) {
    TempDir t;
    EnvSet env;
    // HOME and the npm prefix are both searched, so they point into the test's folder. Otherwise a
    // tool installed on the machine could be found instead.
    env.set("HOME", (t / "home").string());
    env.set("NPM_CONFIG_PREFIX", (t / "npm").string());
    fs::create_directories(t / "a");
    std::ofstream(t / "a" / "claude") << "not executable";  // skipped
    executable(t / "b" / "claude");
    executable(t / "c" / "claude");
    fs::create_directories(t / "b" / "claude-dir" / "claude");  // a folder is no program
    // Two empty entries, then a folder whose file lacks the execute bit, then two usable ones. The
    // search has to pass over the first three and stop at b, which comes before c.
    env.set("PATH", "::" + (t / "a").string() + ":" + (t / "b").string() + ":" + (t / "c").string());
    EXPECT_EQ(ai::find_cli("claude-cli", ""), t / "b" / "claude");

    // The user's path, quoted and padded, wins without a search.
    executable(t / "mine" / "my claude");
    EXPECT_EQ(ai::find_cli("claude-cli", "  \"" + (t / "mine" / "my claude").string() + "\" "), t / "mine" / "my claude");
    // One inside a desktop application is set aside.
    executable(t / "app" / "claude");
    // The marker beside the program is what identifies a desktop application. The user's path is
    // then dropped and the ordinary search runs, which finds b again.
    std::ofstream(t / "app" / "v8_context_snapshot.bin") << "";
    EXPECT_EQ(ai::find_cli("claude-cli", (t / "app" / "claude").string()), t / "b" / "claude");
    fs::create_directories(t / "app2" / "resources" / "app.asar");
    executable(t / "app2" / "claude");
    EXPECT_EQ(ai::find_cli("claude-cli", (t / "app2" / "claude").string()), t / "b" / "claude");

    // Without a PATH hit: the npm prefix, then ~/.npm-global/bin, then ~/.local/bin.
    env.set("PATH", (t / "a").string());
    EXPECT_EQ(ai::find_cli("gemini-cli", ""), std::nullopt);
    // The places are filled from the lowest rank upwards and earlier files stay where they are.
    // Each new file therefore has to win over those already there, which proves the order and not
    // just that each place is searched.
    executable(t / "home" / ".local" / "bin" / "gemini");
    EXPECT_EQ(ai::find_cli("gemini-cli", ""), t / "home" / ".local" / "bin" / "gemini");
    executable(t / "home" / ".npm-global" / "bin" / "gemini");
    EXPECT_EQ(ai::find_cli("gemini-cli", ""), t / "home" / ".npm-global" / "bin" / "gemini");
    executable(t / "npm" / "bin" / "gemini");
    EXPECT_EQ(ai::find_cli("gemini-cli", ""), t / "npm" / "bin" / "gemini");
    env.set("PATH", std::nullopt);
    // With PATH unset the remaining places are still searched, and a user's path that doesn't
    // exist falls back to the search instead of failing.
    EXPECT_EQ(ai::find_cli("gemini-cli", "/nonexistent/gemini"), t / "npm" / "bin" / "gemini");
}

TEST(AiCliDriver, VersionCheckAndStatus) {
    FakeCli f;
    CliCommands c;
    fs::path claude = f.bin / "claude", gemini = f.bin / "gemini";
    struct Case {
        std::string kind, version;
        std::optional<std::string> error;  // none: passes
    };
    // The version number has to come first. "1.0.3 (Claude Code) extra" passes in spite of its
    // tail, while "claude 1.0.3" and "v0.11.3" are refused because something stands before the
    // number.
    std::vector<Case> cases = {
        {"claude-cli", "", std::nullopt},
        {"claude-cli", "1.0.3 (Claude Code) extra", std::nullopt},
        {"claude-cli", "claude 1.0.3", "NOT_A_CLI::" + claude.string()},
        {"gemini-cli", "0.11.3", std::nullopt},
        {"gemini-cli", "v0.11.3", "NOT_A_CLI::" + gemini.string()},
        {"gemini-cli", " ", "NOT_A_CLI::" + gemini.string()},
    };
    for (const auto& k : cases) {
        f.env.set("FAKE_CLI_VERSION", k.version.empty() ? std::nullopt : std::optional<std::string>(k.version));
        Json st = c.ok("ai_cli_status", {{"kind", k.kind}, {"path", nullptr}});
        std::string install = k.kind == "claude-cli" ? "npm install -g @anthropic-ai/claude-code" : "npm install -g @google/gemini-cli";
        fs::path prog = k.kind == "claude-cli" ? claude : gemini;
        if (!k.error) {
            std::string v = k.version.empty() ? (k.kind == "claude-cli" ? "2.0.31 (Claude Code)" : "0.11.3") : k.version;
            EXPECT_EQ(st, Json({{"found", true}, {"ignoredOverride", nullptr}, {"install", install}, {"path", prog.string()},
                                {"version", v}}))
                << k.version;
        } else {
            // A program that fails the check is reported as not found, with its path under
            // "invalid" instead of "path", so the reply still tells which file was refused.
            EXPECT_EQ(st, Json({{"error", *k.error}, {"found", false}, {"ignoredOverride", nullptr}, {"install", install},
                                {"invalid", prog.string()}}))
                << k.version;
        }
    }

    // A version check that never answers is ended at its limit, with everything it started.
    f.env.set("FAKE_CLI_VERSION", "hang");
    const fs::path version_pid = f.dir / "calls" / "version-pid";
    auto pid = pid_before_limit([&](std::optional<std::chrono::milliseconds> limit) {
        // Removes the id left by an earlier attempt, so the one read afterwards belongs to the
        // check that has just been ended.
        fs::remove(version_pid);
        EXPECT_EQ(error_of([&] { ai::probe_cli_version("claude-cli", claude, limit.value_or(std::chrono::milliseconds(2500))); }),
                  "NOT_A_CLI::--version did not answer");
        return pid_in(version_pid);
    });
    // Must stop the test here, since the next line dereferences the id.
    ASSERT_TRUE(pid) << "the hung check never started";
    EXPECT_EQ(members_left(*pid), std::vector<int>{}) << "the hung check is still running";

    // Bad kinds, a desktop application's program and nothing found.
    for (const char* kind : {"claude", "CLAUDE-CLI", "openai"}) EXPECT_EQ(c.err("ai_cli_status", {{"kind", kind}}), "bad kind");
    TempDir t;
    executable(t / "claude");
    std::ofstream(t / "LICENSES.chromium.html") << "";
    // Points PATH at a folder that doesn't exist, so nothing there can replace the program that is
    // set aside. The reply names that program under ignoredOverride, without the quotes and
    // padding it was given with.
    f.env.set("PATH", (t / "empty").string());
    EXPECT_EQ(c.ok("ai_cli_status", {{"kind", "claude-cli"}, {"path", " \"" + (t / "claude").string() + "\""}}),
              Json({{"found", false}, {"ignoredOverride", (t / "claude").string()}, {"install", "npm install -g @anthropic-ai/claude-code"}}));
    // Where the status command answers "found": false, resolve_cli throws, so its callers have no
    // empty path to handle.
    EXPECT_EQ(error_of([&] { ai::resolve_cli("claude-cli", "", std::chrono::seconds(30)); }), "CLI_NOT_FOUND");
}

TEST(AiCliDriver, SignInConsole) {
    FakeCli f;
    CliCommands c;
    TempDir term;
    f.env.set("FAKE_TERM_DIR", term.str());
    struct Case {
        std::string kind;
        Json config_dir;
        std::optional<std::string> env_dir;  // CLAUDE_CONFIG_DIR the console gets
        bool login;
    };
    std::string acct = (f.dir / "acct one").string();
    f.env.set("HOME", (f.dir / "home").string());
    std::vector<Case> cases = {
        {"claude-cli", "  \"" + acct + "\"  ", acct, true},
        {"claude-cli", "~/.claude-work", (f.dir / "home/.claude-work").string(), true},
        {"claude-cli", nullptr, std::nullopt, true},
        {"gemini-cli", acct + "2", std::nullopt, false},
    };
    for (const auto& k : cases) {
        // Removes the previous row's record. Otherwise the wait below would end at once and the
        // old arguments would be compared.
        fs::remove(term / "argv");
        EXPECT_TRUE(c.ok("ai_cli_login", {{"kind", k.kind}, {"path", nullptr}, {"configDir", k.config_dir}}).is_null());
        // The command returns without waiting for the console, so the record is polled for: 3000
        // rounds of 10 ms, about 30 seconds at most.
        for (int i = 0; i < 3000 && !fs::exists(term / "argv"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The shell gets the program as $0 and its arguments as $@, so neither is pasted into the
        // script text. When the program ends, the exec leaves a shell open in the same window.
        std::vector<std::string> want = {"-e", "sh", "-c", "\"$0\" \"$@\"; exec \"${SHELL:-sh}\"",
                                         (f.bin / (k.kind == "claude-cli" ? "claude" : "gemini")).string()};
        if (k.login) want.push_back("/login");
        EXPECT_EQ(read_lines(term / "argv"), want) << k.kind;
        bool has_dir = false;
        for (auto& line : read_lines(term / "env"))
            if (line.rfind("CLAUDE_CONFIG_DIR=", 0) == 0) {
                has_dir = true;
                // 18 is the length of "CLAUDE_CONFIG_DIR=", so what is compared is the value
                // alone, with "~/" already expanded and the quotes gone.
                EXPECT_EQ(k.env_dir, line.substr(18));
            }
        EXPECT_EQ(has_dir, k.env_dir.has_value()) << k.kind;
        if (k.env_dir) {
            EXPECT_TRUE(fs::is_directory(*k.env_dir));
        }
    }
    // The row for gemini did name this folder. Since that tool has no account folder, it must not
    // be created either.
    EXPECT_FALSE(fs::exists(acct + "2"));

    // A folder that is no full path of this machine, and any path a NUL would cut short, start nothing.
    fs::remove(term / "argv");
    // The length has to be given: built from a plain literal, the string would end at the NUL and
    // the path would be an ordinary one.
    const std::string cut = (f.bin / "claude").string() + std::string("\0x", 2);
    struct Refused {
        Json path, config_dir;
        std::string want;
    } refused[] = {
        {nullptr, "acct", "PATH_NOT_ABSOLUTE::acct"},
        {nullptr, "~other/acct", "PATH_NOT_ABSOLUTE::~other/acct"},
        {nullptr, acct + std::string("\0", 1), "ACCESS_DENIED::invalid path"},
        {cut, nullptr, "ACCESS_DENIED::invalid path"},
    };
    // A relative folder and "~other/" are refused by name, as "~/" is the form that gets expanded.
    // For a NUL the error doesn't repeat the path.
    for (const auto& r : refused)
        EXPECT_EQ(c.err("ai_cli_login", {{"kind", "claude-cli"}, {"path", r.path}, {"configDir", r.config_dir}}), r.want);
    EXPECT_EQ(c.err("ai_cli_status", {{"kind", "claude-cli"}, {"path", cut}}), "ACCESS_DENIED::invalid path");
    // The relative name would have been created in the test's working folder, so that is where its
    // absence is checked.
    EXPECT_FALSE(fs::exists("acct"));
    EXPECT_FALSE(fs::exists(term / "argv"));

    // The arguments are never shell words: a path with shell syntax reaches the console as it is.
    fs::path odd = f.dir / "x; touch pwned" / "claude";
    executable(odd);
    fs::remove(term / "argv");
    c.ok("ai_cli_login", {{"kind", "claude-cli"}, {"path", odd.string()}, {"configDir", ""}});
    for (int i = 0; i < 3000 && !fs::exists(term / "argv"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Index 4 is the program, after "-e", "sh", "-c" and the script. It has to arrive as one
    // argument, with the space and the semicolon intact.
    EXPECT_EQ(read_lines(term / "argv").at(4), odd.string());

    // A desktop application's program is not used; with nothing else to find: CLI_NOT_FOUND.
    TempDir app;
    executable(app / "claude");
    std::ofstream(app / "chrome_100_percent.pak") << "";
    f.env.set("PATH", (app / "none").string());
    EXPECT_EQ(c.err("ai_cli_login", {{"kind", "claude-cli"}, {"path", (app / "claude").string()}, {"configDir", nullptr}}),
              "CLI_NOT_FOUND");
}
