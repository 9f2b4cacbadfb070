// The approval gate: who is asked, what the question shows, and how a wait ends.
#include <array>
#include <chrono>
#include <thread>

#include "tool_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// Names match exactly: another case, a trailing space or an empty name counts as a tool that needs
// no approval, and so does deploy_preview, though deploy_project needs it.
TEST(AiApproval, WhatNeedsApproval) {
    for (const char* n : {"write_file", "run_command", "deploy_project"}) EXPECT_TRUE(ai::needs_approval(n)) << n;
    for (const char* n : {"read_file", "list_files", "search_files", "read_logs", "project_services",
                          "deploy_preview", "use_skill", "Write_file", "write_file ", ""})
        EXPECT_FALSE(ai::needs_approval(n)) << n;
}

// Every question here is answered no, so a yes can only mean that the gate waived the question.
// The 19 cases cover five modes for the built-in tools and four for a plugin's tool.
TEST(AiApproval, ModesAndTheSettingWaiveOnlyWhatTheyShould) {
    ToolTurn t;
    t.answer = false;  // whoever is asked says no
    const std::optional<ai::PluginToolRef> plug = ai::PluginToolRef{"Demo", "greet"};
    struct Case {
        std::string mode, tool;
        bool plugin;
        bool asked;
    };
    std::vector<Case> cases;
    for (const char* tool : {"write_file", "run_command", "deploy_project"}) {
        cases.push_back({"full", tool, false, false});
        // Edit mode waives file writes alone; commands and deploys still ask.
        cases.push_back({"edit", tool, false, std::string(tool) != "write_file"});
        cases.push_back({"read", tool, false, true});
        cases.push_back({"plan", tool, false, true});
        // A mode is compared exactly, so "Full" earns none of what "full" waives.
        cases.push_back({"Full", tool, false, true});
    }
    // A plugin's tool gets no benefit from sharing the name write_file: edit mode, which waives
    // the built-in one, still asks for it.
    for (const char* mode : {"full", "edit", "read", "auto"})
        cases.push_back({mode, "write_file", true, std::string(mode) != "full"});
    for (const auto& c : cases) {
        // The events pile up in the shared turn, so they are cleared before each case for the
        // count below to belong to that case.
        t.clear_events();
        t.opts.mode = c.mode;
        auto ctx = t.ctx();
        bool yes = ai::approve_tool_call(ctx, ai::ToolCall{"id", c.tool, Json::object()},
                                         c.plugin ? plug : std::nullopt);
        EXPECT_EQ(yes, !c.asked) << c.mode << " " << c.tool << " plugin " << c.plugin;
        EXPECT_EQ(t.events_of("approval").size(), c.asked ? 1u : 0u) << c.mode << " " << c.tool;
    }
    // Only the exact text "true" waives the question.
    t.opts.mode = "read";
    // Each pass overwrites the stored setting. Read mode with a plugin reference would ask
    // otherwise, so the last value shows that the setting waives plugin calls too.
    for (const char* v : {"True", " true", "1", "yes", "true"}) {
        t.setting("ai_auto_approve_all", v);
        t.clear_events();
        auto ctx = t.ctx();
        bool yes = ai::approve_tool_call(ctx, ai::ToolCall{"id", "run_command", Json::object()}, plug);
        EXPECT_EQ(yes, std::string(v) == "true") << "'" << v << "'";
        EXPECT_EQ(t.events_of("approval").empty(), std::string(v) == "true");
    }
}

TEST(AiApproval, TheQuestionAndItsPreviews) {
    ToolTurn t;
    t.answer = true;
    t.put("old.txt", "before\n");
    // One byte over 5 MiB, 5242881 bytes, which is enough for the preview to come back empty.
    t.put("big.txt", std::string(5 * 1024 * 1024 + 1, 'a'));
    std::string nul(100, 'x');
    // The string keeps its length of 100, so the file has a zero byte in the middle of ordinary
    // text.
    nul[50] = '\0';
    t.put("nul.bin", nul);
    struct Case {
        std::string tool;
        Json args;
        Json preview;
    };
    // A write_file preview is an object even when the old content can't be shown: a new,
    // oversized, binary or out-of-project file gives an empty "old", and the question is still
    // asked. Other tools get null here. In nlohmann's JSON a list made only of pairs that start
    // with a string becomes an object, so {{"old", ""}} is not an array.
    std::vector<Case> cases = {
        {"write_file", {{"location", "local"}, {"path", "old.txt"}, {"content", "after"}}, {{"old", "before\n"}}},
        {"write_file", {{"path", "old.txt"}, {"content", "after"}}, {{"old", "before\n"}}},  // the executor's default
        {"write_file", {{"location", "local"}, {"path", "new.txt"}}, {{"old", ""}}},
        {"write_file", {{"location", "local"}, {"path", "big.txt"}}, {{"old", ""}}},
        {"write_file", {{"location", "local"}, {"path", "nul.bin"}}, {{"old", ""}}},
        {"write_file", {{"location", "local"}, {"path", "../../etc/passwd"}}, {{"old", ""}}},
        {"write_file", {{"location", "remote"}, {"path", "x"}}, {{"old", ""}}},  // no server attached
        {"write_file", {{"location", "Local"}, {"path", "old.txt"}}, {{"old", ""}}},
        {"run_command", {{"command", "ls"}}, nullptr},
        {"deploy_project", {{"reason", "r"}}, nullptr},  // not pinned
    };
    for (const auto& c : cases) {
        t.clear_events();
        auto ctx = t.ctx();
        EXPECT_TRUE(ai::approve_tool_call(ctx, ai::ToolCall{"id", c.tool, c.args}, std::nullopt));
        auto ev = t.events_of("approval");
        // ASSERT, because the lines below read ev[0].
        ASSERT_EQ(ev.size(), 1u);
        const Json& d = ev[0]["data"];
        EXPECT_EQ(d["tool"], c.tool);
        EXPECT_EQ(d["args"], c.args);
        EXPECT_EQ(d["preview"], c.preview) << c.args.dump();
        EXPECT_EQ(d["plugin"], nullptr);
        EXPECT_EQ(d["requestId"].get<std::string>().size(), 36u);
        EXPECT_FALSE(ev[0].contains("text"));
    }
    // A pinned project without a remote folder: the planner's error is the preview.
    servers::ServerInput in;
    in.name = "s";
    in.host = "127.0.0.1";
    in.username = "nobody";
    in.auth_type = "password";
    std::string server;
    {
        // The guard lives only in this block, so the database is unlocked again before the gate
        // runs on this same thread.
        auto db = t.st().db.lock();
        server = servers::upsert_server(*db, in);
    }
    {
        auto db = t.st().db.lock();
        // The empty last argument is the missing remote folder. With the pin in place the preview
        // is no longer null, as it was for deploy_project in the table above.
        projects::pin_project(*db, t.project_id, server, "");
    }
    t.clear_events();
    auto ctx = t.ctx();
    ai::approve_tool_call(ctx, ai::ToolCall{"id", "deploy_project", Json::object()}, std::nullopt);
    EXPECT_EQ(t.events_of("approval")[0]["data"]["preview"], Json({{"planError", "NO_DEPLOY_CONFIG"}}));
    // A plugin's question carries who asks and no preview.
    t.clear_events();
    // The same name without a plugin reference would have produced an "old" preview.
    ai::approve_tool_call(ctx, ai::ToolCall{"id", "write_file", Json::object()}, ai::PluginToolRef{"Demo", "greet"});
    auto d = t.events_of("approval")[0]["data"];
    EXPECT_EQ(d["plugin"], Json({{"name", "Demo"}, {"tool", "greet"}}));
    EXPECT_EQ(d["preview"], nullptr);
}

// The gate blocks its caller until an answer or a stop, so it runs on a thread of its own while
// the test plays the user.
TEST(AiApproval, StopEndsTheWaitAsNoAndLateAnswersDoNothing) {
    ToolTurn t;  // nobody answers
    auto ctx = t.ctx();
    // Atomic because it is polled while the gate runs. The plain "yes" is read only after join,
    // which makes the other thread's write visible.
    std::atomic<bool> done{false};
    // Starts as true, so the false expected below must have been written by the gate.
    bool yes = true;
    std::thread gate([&] {
        yes = ai::approve_tool_call(ctx, ai::ToolCall{"id", "run_command", {{"command", "ls"}}}, std::nullopt);
        done = true;
    });
    std::string id = t.wait_approval();
    ASSERT_FALSE(id.empty());
    // Time alone must not end the wait: with neither an answer nor a stop, the gate is still
    // blocked.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    t.cancel->store(true);
    // Within one look at the flag; the margin only keeps a loaded machine from failing the test.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
    gate.join();
    EXPECT_FALSE(yes);
    // The entry is gone: a late answer reaches nobody and does not fail.
    t.ai.approvals.answer(id, true);

    // Two answers to one question: the first counts.
    t.cancel->store(false);
    // Drops the first question's event, so that the id fetched below belongs to the second
    // question.
    t.clear_events();
    std::thread gate2([&] {
        yes = ai::approve_tool_call(ctx, ai::ToolCall{"id", "run_command", {{"command", "ls"}}}, std::nullopt);
    });
    id = t.wait_approval();
    t.ai.approvals.answer(id, false);
    // This may arrive before the waiting thread has woken up, so it must not replace the no that
    // is already recorded.
    t.ai.approvals.answer(id, true);
    gate2.join();
    EXPECT_FALSE(yes);
}

// A page whose event stream was cut is asked again from what the gate keeps: the very events it
// raised, in the order asked, for as long as each question waits.
TEST(AiApproval, AQuestionIsKeptToBeAskedAgainOnlyWhileItWaits) {
    ToolTurn t;  // nobody answers
    auto ctx = t.ctx();
    // Separate bool objects, so each thread can write its own without a race; the packed bits of a
    // vector<bool> would not allow that.
    std::array<bool, 2> yes{true, true};
    std::vector<std::thread> gates;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread runs.
        gates.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            ai::ToolCall call{"c" + n, "run_command", {{"command", "echo " + n}}};
            yes[i] = ai::approve_tool_call(ctx, call, std::nullopt);
        });
        // The second is asked after the first.
        for (int n = 0; n < 2000 && t.events_of("approval").size() < size_t(i + 1); ++n)
            std::this_thread::sleep_for(10ms);
    }
    const auto asked = t.events_of("approval");
    ASSERT_EQ(asked.size(), 2u);
    auto kept = t.ai.approvals.waiting();
    ASSERT_EQ(kept.size(), 2u);
    // Whole events are compared, request id included, so a page that is asked again can answer the
    // same question.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*kept[i].event, asked[i]);
    const auto first = asked[0]["data"]["requestId"].get<std::string>();
    EXPECT_TRUE(t.ai.approvals.waits(first));

    t.ai.approvals.answer(first, true);
    gates[0].join();
    // Checked after join: once the gate has returned, its entry must be gone.
    EXPECT_FALSE(t.ai.approvals.waits(first));
    kept = t.ai.approvals.waiting();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(*kept[0].event, asked[1]);
    // The stop reaches only the second gate, since the first has already returned its yes.
    t.cancel->store(true);
    gates[1].join();
    EXPECT_TRUE(t.ai.approvals.waiting().empty());
    EXPECT_TRUE(yes[0]);
    EXPECT_FALSE(yes[1]);
}

}  // namespace
