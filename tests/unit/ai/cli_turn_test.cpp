// A chat turn through the stand-in command-line tools: the prompt they are given, the events the
// page sees, the answer stored with its record of the run, resuming, failures, cancel and the time
// limit; and the one-shot completion and connection test through a tool.
#include <thread>

#include "ai/cli.hpp"
#include "ai/complete.hpp"
#include "ai/provider_test.hpp"
#include "cli_env.hpp"
#include "core/text.hpp"
#include "turn_env.hpp"
#include "../ext/ext_env.hpp"
#include "../support/error_of.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

// The name follows the kind, because it turns up later as the plugin name in events and steps. The
// id matters for resuming: a session is continued when the stored answer has the same one.
ai::AiProvider cli_provider(const std::string& kind, const std::string& id = "prov-1", Json options = Json::object()) {
    ai::AiProvider p;
    p.id = id;
    p.name = kind == "claude-cli" ? "Claude Code" : "Gemini";
    p.kind = kind;
    p.model = "m-1";
    p.options = std::move(options);
    return p;
}

struct CliTurn {
    FakeCli fake;
    TurnEnv env;
    EventLog log{env.st().events};
    TempDir project;
    ai::ChatSession session = env.session(std::nullopt, std::nullopt);

    explicit CliTurn(ai::AiLimits limits = {}) : env(limits) {}

    // Stores the user's message, as the turn does before handing over, and runs the tool's turn.
    void run(const ai::AiProvider& p, const std::string& message) {
        {
            // The lock lives in its own block and is released before the turn starts, because the
            // turn stores its answer in the same database.
            auto db = env.st().db.lock();
            ai::append_chat_message(*db, session.id, "user", message, nullptr);
        }
        auto ctx = env.context(session);
        ctx.project_dir = project.path();
        // Registers the session for cancelling under its id, which is how a test on another thread
        // can stop the turn. The tests expect the registration to be gone once the turn has ended.
        ctx.cancel = env.ai.cancels.arm(session.id);
        // Runs on the calling thread and returns when the tool is done and the answer is stored,
        // so last() can be read straight afterwards.
        ai::run_cli_turn(ctx, p, {}, message);
    }
    // Returns the newest message of the session. At least one has to be stored, since back() on an
    // empty list is undefined.
    ai::ChatMessage last() {
        auto db = env.st().db.lock();
        return ai::list_chat_messages(*db, session.id).back();
    }
    // Adds a message without running a turn, to build up a history.
    void store(const std::string& role, const std::string& content, const Json& meta = nullptr) {
        auto db = env.st().db.lock();
        ai::append_chat_message(*db, session.id, role, content, meta);
    }
};

const std::string kClaudeStream =
    R"({"type":"system","subtype":"init","session_id":"s-1","tools":["Read"]})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a.txt"}}]},"session_id":"s-1"})"
    "\n#sleep 0.1\n"
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"file body"}]},"session_id":"s-1"})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"world"}]},"session_id":"s-1"})"
    "\n"
    R"({"type":"result","subtype":"success","result":"Hello\n\nworld","session_id":"s-1","total_cost_usd":0.02})"
    "\n";

}  // namespace

TEST(AiCliTurn, ClaudeTurnStreamsStoresAndResumes) {
    CliTurn t;
    t.fake.script(kClaudeStream);
    // Both variables are set in the parent so that their absence from the tool's environment,
    // checked below, proves they were removed.
    t.fake.env.set("ANTHROPIC_API_KEY", "sk-secret");
    t.fake.env.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    // The account folder under the profile folder, written with "~/".
    t.fake.env.set("HOME", t.fake.dir.str());
    std::string acct = (t.fake.dir / "acct").string();
    auto p = cli_provider("claude-cli", "prov-1", {{"configDir", "~/acct"}, {"permission", "edit"}, {"effort", "high"}});
    t.run(p, "Fix the bug");

    // The two deltas lie on either side of the tool call, so text is passed on as it arrives and
    // not collected until the end.
    EXPECT_EQ(t.log.kinds(), (std::vector<std::string>{"cli", "delta", "tool_call", "tool_result", "delta", "done"}));
    auto ev = t.log.all();
    EXPECT_EQ(ev[0]["data"], Json({{"cli", "claude-cli"}, {"permission", "edit"}}));
    EXPECT_EQ(ev[2]["data"]["plugin"], Json({{"name", "Claude Code"}, {"tool", "Read"}}));
    EXPECT_EQ(ev[3]["data"]["output"], "file body");
    EXPECT_EQ(t.log.text(), "Hello\n\nworld");
    auto m = t.last();
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.content, "Hello\n\nworld");
    // The record kept with the answer. The next turn reads cliSession and providerId from here to
    // decide whether it can resume, and the step keeps the tool's arguments with "path" added.
    EXPECT_EQ(m.meta.dump(),
              R"({"cli":"claude-cli","cliSession":"s-1","cost":0.02,"model":"m-1","provider":"Claude Code","providerId":"prov-1","steps":[{"approved":true,"args":{"file_path":"a.txt","path":"a.txt"},"name":"Read","output":"file body","plugin":{"name":"Claude Code","tool":"Read"}}]})");
    EXPECT_FALSE(t.env.ai.cancels.has(t.session.id));

    // What the tool was given: the prompt on standard input, no provider variables, its account folder.
    ASSERT_EQ(t.fake.calls(), 1);
    std::string prompt = t.fake.stdin_of(0);
    EXPECT_EQ(prompt.rfind("<tarnik_context>\n", 0), 0u);
    EXPECT_NE(prompt.find("</tarnik_context>\n\nFix the bug"), std::string::npos);
    // The message just sent is already stored but is not counted as history. With nothing before
    // it, the conversation block is left out.
    EXPECT_EQ(prompt.find("<conversation>"), std::string::npos);
    auto e = t.fake.env_of(0);
    // Checks the names by prefix, so other ANTHROPIC_ variables of the machine running the test
    // are covered as well.
    for (auto& [k, v] : e) EXPECT_NE(k.rfind("ANTHROPIC_", 0), 0u) << k;
    EXPECT_EQ(e["CLAUDE_CONFIG_DIR"], acct);
    EXPECT_EQ(e["NO_COLOR"], "1");
    EXPECT_EQ(e["FORCE_COLOR"], "0");
    EXPECT_TRUE(fs::is_directory(acct));
    EXPECT_EQ(read_text(t.fake.call(0) / "cwd"), t.project.str() + "\n");
    auto argv = t.fake.argv(0);
    // Compares the first eight arguments. The permission flags follow them and are covered by the
    // driver's tests.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--model", "m-1", "--effort", "high"}));

    // The next turn of the same provider continues the session with the message alone.
    t.run(p, "And the test");
    ASSERT_EQ(t.fake.calls(), 2);
    // The tool keeps the earlier exchange in its own session, so neither the context nor the
    // history is sent again.
    EXPECT_EQ(t.fake.stdin_of(1), "And the test");
    auto a1 = t.fake.argv(1);
    EXPECT_NE(std::find(a1.begin(), a1.end(), "--resume"), a1.end());
    // The value after the flag is the session id stored with the previous answer.
    EXPECT_EQ(*(std::find(a1.begin(), a1.end(), "--resume") + 1), "s-1");

    // Another provider starts over with the whole context.
    t.run(cli_provider("claude-cli", "prov-2"), "Third");
    // The newest answer belongs to "prov-1", so its session can't be used for "prov-2". The run
    // has no --resume and gets the context block again.
    ASSERT_EQ(t.fake.calls(), 3);
    auto a2 = t.fake.argv(2);
    EXPECT_EQ(std::find(a2.begin(), a2.end(), "--resume"), a2.end());
    EXPECT_EQ(t.fake.stdin_of(2).rfind("<tarnik_context>\n", 0), 0u);
}

TEST(AiCliTurn, GeminiReplaysTheNewestMessages) {
    CliTurn t;
    t.fake.script(R"({"type":"init","session_id":"g-1"})"
                  "\n"
                  R"({"type":"message","role":"assistant","content":"Lo","delta":true})"
                  "\n"
                  R"({"type":"tool_use","tool_id":"g1","tool_name":"list_directory","parameters":{"dir_path":"."}})"
                  "\n"
                  R"({"type":"tool_result","tool_id":"g1","status":"success","output":"a.txt"})"
                  "\n"
                  R"({"type":"message","role":"assistant","content":"oks fine","delta":true})"
                  "\n"
                  R"({"type":"result","status":"success","stats":{"total_tokens":5}})"
                  "\n");
    auto p = cli_provider("gemini-cli");
    // No earlier messages: no conversation block.
    t.run(p, "First");
    EXPECT_EQ(t.fake.stdin_of(0).find("<conversation>"), std::string::npos);
    // "Lo" and "oks fine" are joined as they come, with nothing put between them.
    EXPECT_EQ(t.last().content, "Looks fine");
    EXPECT_EQ(t.last().meta["steps"][0]["name"], "list_directory");

    std::string big(5000, 'b');
    // Even numbers are the user's messages and odd ones the assistant's. Number 15 is longer than
    // the limit for one message and lies among the twelve that are replayed.
    for (int i = 0; i < 20; ++i) t.store(i % 2 ? "assistant" : "user", i == 15 ? big : "m" + std::to_string(i));
    t.store("assistant", "");  // no content: not replayed
    t.run(p, "Now");
    std::string prompt = t.fake.stdin_of(1);
    auto open = prompt.find("<conversation>\n");
    ASSERT_NE(open, std::string::npos);
    // Everything from the opening tag to the end is compared, so a message too many, a missing
    // separator or text after "Now" would show.
    std::string block = prompt.substr(open);
    // The 12 newest with content, oldest first: the first turn's two messages are too old by now.
    std::string want = "<conversation>\n";
    // Twenty messages were added, m0 to m19, so the newest twelve start at 20 - 12 = 8. The empty
    // answer stored after them takes up no place, and "Now" is left out of the block because it
    // follows as the question itself.
    for (int i = 8; i < 20; ++i) {
        if (i > 8) want += "\n\n";
        // The long message is cut to 4000 on its own, and the others keep their full text.
        want += std::string(i % 2 ? "ASSISTANT: " : "USER: ") + (i == 15 ? truncate_output(big, 4000) : "m" + std::to_string(i));
    }
    want += "\n</conversation>\n\nNow";
    EXPECT_EQ(block, want);
    // The first run did report a session id, yet there is no --resume here. Gemini gets the
    // history in the prompt instead.
    EXPECT_EQ(t.fake.argv(1), (std::vector<std::string>{"-p", "Follow the instructions given on standard input.", "--output-format",
                                                        "stream-json", "-m", "m-1", "--approval-mode", "default"}));
}

TEST(AiCliTurn, OutcomesOfARun) {
    struct Case {
        std::string name, kind, script;
        std::map<std::string, std::string> env;
        std::string content;                 // stored answer
        std::optional<std::string> error;    // meta error and "error" event
        int calls = 1;
        Json options = Json::object();
    };
    // Far longer than one read from a pipe is likely to return, so the line has to be put together
    // from several pieces.
    std::string long_line(200'000, 'z');
    // Any text from the tool wins over a failing exit: "just words" with exit 1 is stored as an
    // ordinary answer. With no text, the trimmed standard error becomes the error. Exit 0 with
    // nothing is a finished, empty answer. Of the two invalid bytes, each becomes one U+FFFD,
    // three bytes in UTF-8, and the line after them is still read.
    std::vector<Case> cases = {
        {"login hint", "claude-cli", "#stderr   Invalid API key · Please run /login  \n#exit 1\n", {}, "",
         "CLI_LOGIN_OR_ERROR::Invalid API key · Please run /login"},
        {"exit 0 with nothing", "claude-cli", "#exit 0\n", {}, "", std::nullopt},
        {"answer then exit 1", "claude-cli", "just words\n#stderr boom\n#exit 1\n", {}, "just words", std::nullopt},
        {"invalid UTF-8 line", "claude-cli",
         "#printf \\xff\\xfe broken\\n\n" R"({"type":"assistant","message":{"content":[{"type":"text","text":"after"}]}})" "\n", {},
         "\xEF\xBF\xBD\xEF\xBF\xBD broken\nafter", std::nullopt},
        {"long line without LF", "claude-cli", "#printf " + long_line + "\n", {}, long_line, std::nullopt},
        {"claude refuses streaming", "claude-cli", "", {{"FAKE_CLI_REFUSE_FORMAT", "1"}}, "",
         "CLI_LOGIN_OR_ERROR::Unknown arguments: output-format, outputFormat"},
        {"gemini refuses streaming", "gemini-cli", "", {{"FAKE_CLI_REFUSE_FORMAT", "1"}}, "Plain answer", std::nullopt, 2},
        {"not found", "claude-cli", "", {{"PATH", "/nonexistent"}}, "", "CLI_NOT_FOUND", 0},
        // A row saved before the account folder had to be a full path: never made or used in whatever
        // folder the program runs in.
        {"relative account folder", "claude-cli", "", {}, "",
         "PATH_NOT_ABSOLUTE::acct/rel (the account folder of Claude Code)", 0, {{"configDir", "acct/rel"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row, so that run counts and recorded events start from nothing
        // and the variables of the row before are restored.
        CliTurn t;
        t.fake.script(c.script);
        t.fake.script("  Plain answer \n", "FAKE_CLI_PLAIN");
        // Applied after the scripts are set, so a row can override what the fixture has put in
        // place, as "not found" does with PATH.
        for (auto& [k, v] : c.env) t.fake.env.set(k, v);
        t.run(cli_provider(c.kind, "prov-1", c.options), "Q");
        auto m = t.last();
        EXPECT_EQ(m.content, c.content);
        EXPECT_EQ(t.fake.calls(), c.calls);
        auto kinds = t.log.kinds();
        if (c.error) {
            EXPECT_EQ(m.meta["error"], *c.error);
            // The same text goes into the stored record and into the event, so the page shows the
            // same error live and after loading the chat again.
            EXPECT_EQ(t.log.wait_for("error")["text"], *c.error);
            EXPECT_EQ(kinds.back(), "error");
        } else {
            EXPECT_FALSE(m.meta.contains("error"));
            EXPECT_EQ(kinds.back(), "done");
        }
        // Two runs mean that the streamed one was refused and the turn was tried again. The second
        // leaves out --output-format and gets the identical prompt on standard input.
        if (c.calls == 2) {
            // The plain-text repetition arrives as one piece.
            EXPECT_EQ(kinds, (std::vector<std::string>{"cli", "delta", "done"}));
            auto argv = t.fake.argv(1);
            EXPECT_EQ(std::find(argv.begin(), argv.end(), "--output-format"), argv.end());
            EXPECT_EQ(t.fake.stdin_of(1), t.fake.stdin_of(0));
        }
    }
    EXPECT_FALSE(fs::exists("acct")) << "an account folder made in the program's working folder";
}

TEST(AiCliTurn, CancelAndTimeLimitEndTheToolsGroup) {
    {
        CliTurn t;
        t.fake.script(R"({"type":"assistant","message":{"content":[{"type":"text","text":"thinking"}]}})" "\n#hang\n");
        // The turn blocks until the tool ends, so it runs on a thread of its own while this one
        // cancels it.
        std::thread turn([&] { t.run(cli_provider("claude-cli"), "Q"); });
        // Waits for the first text, so the cancel meets a tool that is running and has already
        // answered in part.
        EXPECT_FALSE(t.log.wait_for("delta").is_null());
        t.env.ai.cancels.cancel(t.session.id);
        // Joined before the stored message and the process group are looked at, since both are
        // settled when the turn returns.
        turn.join();
        EXPECT_EQ(t.log.wait_for("error")["text"], "CANCELLED");
        EXPECT_EQ(t.last().meta["error"], "CANCELLED");
        EXPECT_TRUE(t.fake.gone(0));
        EXPECT_FALSE(t.env.ai.cancels.has(t.session.id));
    }
    {
        // Standard output closed, the program still running: the wait for its exit can be cancelled too.
        CliTurn t;
        t.fake.script("#closeout\n#mark closed\n#hang\n");
        std::thread turn([&] { t.run(cli_provider("claude-cli"), "Q"); });
        EXPECT_TRUE(wait_until([&] { return fs::exists(t.fake.call(0) / "closed"); }));
        // Past one read tick, so the turn is waiting for the exit rather than for a line.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        t.env.ai.cancels.cancel(t.session.id);
        turn.join();
        EXPECT_EQ(t.last().meta["error"], "CANCELLED");
        EXPECT_TRUE(t.fake.gone(0));
    }
    {
        // A tool that never reads its prompt nor answers is ended by the time limit, with its group.
        auto pid = pid_before_limit([&](std::optional<std::chrono::milliseconds> limit) {
            // Fixture and limits are built inside the callback, so each attempt starts with an
            // empty call folder. Without a limit from the helper, 2.5 seconds are used.
            ai::AiLimits limits;
            limits.cli.run = limit.value_or(std::chrono::milliseconds(2500));
            CliTurn t(limits);
            t.fake.script("#hang\n");
            t.fake.env.set("FAKE_CLI_NO_STDIN", "1");
            // 1 << 20 is one mebibyte, more than a pipe holds by default. With a tool that doesn't
            // read, writing the prompt blocks, so the time limit has to cover the writing as well
            // as the wait for an answer.
            t.run(cli_provider("claude-cli"), std::string(1 << 20, 'q'));
            // The message is a fixed text. It names 60 minutes although the limit set here is a
            // few seconds.
            EXPECT_EQ(t.last().meta["error"], "CLI turn timed out (60 min)");
            // Read while the fixture still exists, because the call folder belongs to it. The id
            // itself outlives this scope and is checked below.
            return pid_in(t.fake.call(0) / "pid");
        });
        ASSERT_TRUE(pid) << "the tool never got as far as recording its call";
        EXPECT_EQ(members_left(*pid), std::vector<int>{});
    }
}

TEST(AiCliTurn, OneShotAnswerAndConnectionTest) {
    FakeCli f;
    StateFixture fx;
    platform::CredentialStore creds(std::chrono::seconds(1));
    TempDir cwd;
    // The account folder, the effort and the full permission are set so that the one-shot answer
    // can be seen to leave them out, while the connection test further down does use the folder.
    auto p = cli_provider("claude-cli", "prov-1", {{"configDir", (f.dir / "acct").string()}, {"effort", "max"}, {"permission", "full"}});

    f.script(R"({"type":"result","result":"{\"verdict\":\"safe\"}","session_id":"s"})" "\n");
    // The script holds a closing record and no text before it, so the answer has to come from the
    // result field.
    EXPECT_EQ(ai::complete_once(*fx.st, creds, p, "SYS", "USER", cwd.path(), std::chrono::seconds(1)), "{\"verdict\":\"safe\"}");
    EXPECT_EQ(f.stdin_of(0), "SYS\n\nUSER");
    // "full" and "max" from the provider don't show up: a one-shot question runs with read
    // permission and no effort. The model is kept.
    EXPECT_EQ(f.argv(0), (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--model", "m-1",
                                                   "--permission-mode", "default", "--allowedTools", "Read", "Grep", "Glob",
                                                   "LS", "WebFetch", "WebSearch", "TodoWrite"}));
    EXPECT_EQ(f.env_of(0).count("CLAUDE_CONFIG_DIR"), 0u);
    EXPECT_EQ(read_text(f.call(0) / "cwd"), cwd.str() + "\n");

    // The connection test: the provider as stored, plain text, the reply or the tool's complaint.
    ai::CliLimits limits;
    std::string reply(1000, 'k');
    struct Case {
        std::string plain;
        std::string want;  // the reply, or "error: <text>"
    };
    // A long reply is cut to 400. On failure the error holds both outputs, standard output first,
    // joined by a line feed: "partial" and "denied" become "partial\ndenied". With one of them
    // empty, the other stands alone, trimmed.
    std::vector<Case> cases = {
        {reply + "\n", truncate_output(reply, 400)},
        {"partial\n#stderr denied\n#exit 1\n", "error: CLI_LOGIN_OR_ERROR::partial\ndenied"},
        {"#stderr   Please sign in\n#exit 1\n", "error: CLI_LOGIN_OR_ERROR::Please sign in"},
        {"#hang\n", "error: CLI did not answer in 3 minutes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        f.script(cases[i].plain, "FAKE_CLI_PLAIN");
        // Shorter where the tool hangs, but not too short: the stand-in records its call (checked below)
        // only once bash has started, which on a loaded machine took over 2.5 s.
        limits.test = cases[i].plain == "#hang\n" ? std::chrono::milliseconds(8000) : std::chrono::milliseconds(60'000);
        std::string got;
        try {
            got = ai::test_provider(*fx.st, creds, p, std::chrono::seconds(1), limits);
        } catch (const AppError& e) {
            // Folds failures into the same string as replies, so one column of the table covers
            // both.
            got = "error: " + e.display();
        }
        EXPECT_EQ(got, cases[i].want) << i;
        // Call 0 was the one-shot answer above, so row i of this table is recorded as call i + 1.
        int n = static_cast<int>(i) + 1;
        EXPECT_EQ(f.stdin_of(n), "Reply with exactly: OK");
        EXPECT_EQ(f.env_of(n)["CLAUDE_CONFIG_DIR"], (f.dir / "acct").string());
        // Index 2 is the value of --output-format: the connection test asks for plain text and not
        // for a stream.
        EXPECT_EQ(f.argv(n).at(2), "text");
        EXPECT_TRUE(f.gone(n));
    }
}

TEST(AiCliTurn, ThroughChatSend) {
    TH_REQUIRE_KEYRING();
    FakeCli fake;
    fake.script(kClaudeStream);
    th::testing::ExtFixture f("clichat");
    EventLog log{f.state->events};
    // Saved as the default provider. The session below names none, so the provider id stored with
    // the answer shows that the default was picked.
    std::string provider_id = f.ok("ai_provider_save", {{"input",
                                                         {{"name", "Claude Code"}, {"kind", "claude-cli"}, {"baseUrl", ""},
                                                          {"model", ""}, {"temperature", 0.2}, {"maxTokens", 512},
                                                          {"isDefault", true}}}});
    Json session = {{"id", ""}, {"title", "t"}, {"projectId", nullptr}, {"serverId", nullptr}, {"remoteRoot", ""},
                    {"providerId", nullptr}, {"createdAt", ""}, {"updatedAt", ""}};
    // The session is sent with an empty id, and the one to use from here on is taken from the
    // reply.
    std::string id = f.ok("chat_session_save", {{"session", session}})["id"];
    // The mode and the effort are given for this message and are not saved with the provider. They
    // have to reach the command line, where "edit" turns into acceptEdits.
    f.ok("chat_send", {{"sessionId", id}, {"text", "Hi"}, {"opts", {{"mode", "edit"}, {"effort", "high"}}}});
    EXPECT_FALSE(log.wait_for("done").is_null());
    // The "done" event can come slightly before the turn drops its registration, so this polls,
    // 1000 rounds of 20 ms at most, before checking.
    for (int i = 0; i < 1000 && f.subs.ai.cancels.has(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(f.subs.ai.cancels.has(id));
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"cli", "delta", "tool_call", "tool_result", "delta", "done"}));
    EXPECT_EQ(log.all()[0]["data"], Json({{"cli", "claude-cli"}, {"permission", "edit"}}));
    std::vector<ai::ChatMessage> msgs;
    {
        auto db = f.state->db.lock();
        msgs = ai::list_chat_messages(*db, id);
    }
    // Stops here if the count is wrong, as the next lines index both messages.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].content, "Hi");
    EXPECT_EQ(msgs[1].content, "Hello\n\nworld");
    EXPECT_EQ(msgs[1].meta["providerId"], provider_id);
    EXPECT_EQ(msgs[1].meta["cliSession"], "s-1");
    auto argv = fake.argv(0);
    EXPECT_NE(std::find(argv.begin(), argv.end(), "acceptEdits"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "high"), argv.end());
    // The prompt opens with the context block, so its end is compared: the last two characters are
    // the message itself.
    EXPECT_EQ(fake.stdin_of(0).substr(fake.stdin_of(0).size() - 2), "Hi");
}
