#include <gtest/gtest.h>

#include <thread>

#include "ai/chat_turn.hpp"
#include "../ext/ext_env.hpp"
#include "turn_env.hpp"

namespace th::test {
namespace {

using testing::ExtFixture;
using testing::mcp_fixture_bin;
using testing::scripted_mcp;
using testing::write_file;
namespace fs = std::filesystem;
using J = nlohmann::json;

ProviderReply answer_text(const std::string& text) {
    ProviderReply r;
    r.raw_chunks = {sse({{"choices", {{{"delta", {{"content", text}}}}}}}), "data: [DONE]\n\n"};
    return r;
}
ProviderReply answer_call(const std::string& name, const Json& args) {
    ProviderReply r;
    r.raw_chunks = {sse({{"choices",
                          {{{"delta",
                             {{"tool_calls",
                               {{{"index", 0}, {"id", "call-1"}, {"function", {{"name", name}, {"arguments", args.dump()}}}}}}}}}}}})};
    return r;
}

template <class F>
bool eventually(F&& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Processes whose working folder is `dir`.
int processes_in(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(e.path() / "cwd", ec) == dir && !ec) ++n;
    }
    return n;
}

struct ChatRig : ExtFixture {
    Provider provider;
    EventLog log{state->events};
    std::string provider_id;

    ChatRig() : ExtFixture("chat") {
        provider_id = ok("ai_provider_save", {{"input",
                                               {{"name", "Stand-in"}, {"kind", "openai"}, {"baseUrl", provider.base() + "/v1"},
                                                {"model", "gpt-4o"}, {"temperature", 0.2}, {"maxTokens", 512},
                                                {"isDefault", true}}}});
    }
    std::string conversation(const std::string& title, std::optional<std::string> project = std::nullopt,
                             std::optional<std::string> server = std::nullopt) {
        Json s = {{"id", ""}, {"title", title}, {"projectId", project ? Json(*project) : Json(nullptr)},
                  {"serverId", server ? Json(*server) : Json(nullptr)}, {"remoteRoot", ""},
                  {"providerId", nullptr}, {"createdAt", ""}, {"updatedAt", ""}};
        return ok("chat_session_save", {{"session", s}})["id"];
    }
    // Sends and waits until the turn sent its end event and dropped its cancel entry.
    std::vector<Json> turn(const std::string& id, const std::string& text, Json opts = nullptr) {
        std::size_t before = log.all().size();
        ok("chat_send", {{"sessionId", id}, {"text", text}, {"opts", opts}});
        EXPECT_TRUE(eventually([&] { return !subs.ai.cancels.has(id); })) << "the turn did not end";
        std::vector<Json> out;
        auto all = log.all();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i]["sessionId"] == id) out.push_back(all[i]);
        return out;
    }
    // The project "p1" on a folder of its own.
    fs::path with_project() {
        fs::path proj = base / "proj";
        fs::create_directories(proj);
        add_project(proj);
        return proj;
    }
    ai::ChatSession session(const std::string& id) {
        auto db = state->db.lock();
        return ai::get_chat_session(*db, id);
    }
    std::vector<ai::ChatMessage> messages(const std::string& id) {
        auto db = state->db.lock();
        return ai::list_chat_messages(*db, id);
    }
};

std::vector<std::string> kinds_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e["kind"]);
    return out;
}

TEST(ChatSend, RefusalsTitlesAndTurnsThatCannotStart) {
    TH_REQUIRE_KEYRING();
    ChatRig f;
    std::string id = f.conversation("New chat");
    EXPECT_EQ(f.err("chat_send", {{"sessionId", id}, {"text", " \n\t "}, {"opts", nullptr}}), "EMPTY_MESSAGE");
    EXPECT_EQ(f.err("chat_send", {{"sessionId", "nope"}, {"text", "hi"}, {"opts", nullptr}}), "chat not found");
    EXPECT_TRUE(f.log.all().empty());

    struct Case {
        std::string title, text, want;
    } cases[] = {
        {"New chat", std::string(60, 'a'), std::string(48, 'a')},
        {"گفتگوی جدید", std::string(30, 'x') + std::string(20, ' ') + "سلام دنیا", std::string(30, 'x') + std::string(18, ' ')},
        {"   ", "  two leading", "  two leading"},
        {"new chat", "hi", "new chat"},
        {"New chat ", "hi", "New chat "},
        {"New chats", "hi", "New chats"},
    };
    // Persian text is counted in characters.
    std::string persian;
    for (int i = 0; i < 60; ++i) persian += "ب";
    f.provider.expect("POST", "/v1/chat/completions", answer_text("ok"));
    std::string pid = f.conversation("گفتگوی جدید");
    f.turn(pid, persian);
    std::string want_persian;
    for (int i = 0; i < 48; ++i) want_persian += "ب";
    EXPECT_EQ(f.session(pid).title, want_persian);

    for (const auto& c : cases) {
        f.provider.expect("POST", "/v1/chat/completions", answer_text("ok"));
        std::string cid = f.conversation(c.title);
        auto events = f.turn(cid, c.text);
        EXPECT_EQ(f.session(cid).title, c.want) << c.title;
        EXPECT_EQ(kinds_of(events).back(), "done");
    }

    // A conversation whose provider was deleted: the turn sends "error" and leaves no cancel entry.
    std::string orphan = f.conversation("t");
    {
        auto db = f.state->db.lock();
        auto s = ai::get_chat_session(*db, orphan);
        s.provider_id = "deleted";
        ai::save_chat_session(*db, s);
    }
    auto events = f.turn(orphan, "hi");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"sessionId", orphan}, {"kind", "error"}, {"text", "NO_AI_PROVIDER"}}));
    EXPECT_EQ(f.messages(orphan).size(), 0u);
}

// A whole turn: the project's pin gives the conversation its server, the history window, the
// plugin's MCP servers (one real, one that never answers), the catalogue and prompt the model gets,
// the events, the stored answer, and nothing left running.
TEST(ChatSend, WholeTurnWithExtensions) {
    TH_REQUIRE_KEYRING();
    ASSERT_TRUE(fs::exists(mcp_fixture_bin("mcp-server-everything"))) << "run scripts/deps.sh";
    ChatRig f;
    // The silent server uses the whole start limit; the real one, a node program, must start within
    // it on a busy machine too (3 s was not enough with the test suites side by side on two cores, nor
    // 15 s with every suite at once on eight).
    f.subs.ai.limits.mcp_start = std::chrono::milliseconds(60000);
    fs::path proj = f.with_project();
    {
        auto db = f.state->db.lock();
        db->exec("INSERT INTO servers (id,name,host,port,username,created_at) VALUES ('srv','prod','10.1.1.1',22,'ops','t')");
        db->exec("UPDATE projects SET server_id='srv', remote_path='/srv/app' WHERE id='p1'");
    }
    write_file(f.root / "plugins/demo/plugin.json",
               "{\"name\":\"Demo\",\"tools\":[{\"name\":\"greet\",\"description\":\"says hi\",\"command\":\"echo\"}],"
               "\"mcpServers\":{\"everything\":{\"command\":\"" + mcp_fixture_bin("mcp-server-everything").string() +
                   "\",\"args\":[\"stdio\"]},\"hung\":{\"command\":\"node\",\"args\":[\"" + scripted_mcp().string() +
                   "\"],\"env\":{\"MCP_MODE\":\"silent\"}}}}");

    std::string id = f.conversation("t", "p1");
    {
        auto db = f.state->db.lock();
        for (int i = 0; i < 45; ++i) ai::append_chat_message(*db, id, i % 2 ? "assistant" : "user", "m" + std::to_string(i), nullptr);
    }
    f.provider.expect("POST", "/v1/chat/completions", answer_call("demo__echo", {{"message", "hi"}}));
    f.provider.expect("POST", "/v1/chat/completions", answer_text("All good"));
    f.ok("chat_send", {{"sessionId", id}, {"text", "check the app"}, {"opts", {{"model", "  gpt-x  "}, {"mode", "read"}}}});
    // The plugin is not trusted: its MCP tool waits for the user. Before it, the turn starts both MCP
    // servers and waits out the silent one's start, which on a busy machine takes most of a minute.
    Json approval = f.log.wait_for("approval", std::chrono::seconds(240));
    ASSERT_TRUE(approval.is_object()) << "no approval asked; events: " << Json(f.log.all()).dump();
    EXPECT_EQ(approval["data"]["tool"], "demo__echo");
    EXPECT_EQ(approval["data"]["plugin"], (Json{{"name", "Demo"}, {"tool", "echo"}}));
    f.ok("ai_approve", {{"requestId", approval["data"]["requestId"]}, {"approved", true}});
    ASSERT_TRUE(eventually([&] { return !f.subs.ai.cancels.has(id); })) << "the turn did not end";
    std::vector<Json> events;
    for (auto& e : f.log.all())
        if (e["sessionId"] == id) events.push_back(e);

    // The pin's server was taken.
    auto s = f.session(id);
    EXPECT_EQ(s.server_id, "srv");
    EXPECT_EQ(s.remote_root, "/srv/app");

    // The approval is told to every page before the tool runs.
    EXPECT_EQ(kinds_of(events),
              (std::vector<std::string>{"ext", "tool_call", "approval", "answered", "tool_result", "delta", "done"}));
    EXPECT_EQ(events[3]["data"], (Json{{"requestId", approval["data"]["requestId"]}}));
    EXPECT_EQ(events[4]["data"]["approved"], true);
    EXPECT_NE(events[4]["data"]["output"].get<std::string>().find("Echo: hi"), std::string::npos) << events[4].dump();
    const Json& ext = events.front()["data"];
    EXPECT_EQ(ext["warnings"], (Json::array({"Demo / hung: start timed out"})));
    EXPECT_GT(ext["tools"].get<int>(), 2);
    std::vector<std::string> keys;
    for (auto& [k, v] : ext.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    auto reqs = f.provider.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const J& body = reqs[0].json;
    EXPECT_EQ(body["model"], "gpt-x");
    // System prompt, the last 30 stored messages, the new one.
    ASSERT_EQ(body["messages"].size(), 32u);
    EXPECT_EQ(body["messages"][1]["content"], "m15");
    EXPECT_EQ(body["messages"][31], (J{{"role", "user"}, {"content", "check the app"}}));
    std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("REMOTE SERVER: \"prod\" (ops@10.1.1.1:22), app folder: /srv/app."), std::string::npos);
    EXPECT_NE(system.find("DEPLOYMENT: this local project is pinned to server \"prod\" at /srv/app."), std::string::npos);
    std::vector<std::string> tool_names;
    for (auto& t : body["tools"]) tool_names.push_back(t["function"]["name"]);
    std::vector<std::string> head(tool_names.begin(), tool_names.begin() + 10);
    EXPECT_EQ(head, (std::vector<std::string>{"list_files", "read_file", "search_files", "write_file", "run_command",
                                              "read_logs", "project_services", "deploy_preview", "deploy_project",
                                              "demo__greet"}));
    EXPECT_NE(std::find(tool_names.begin(), tool_names.end(), "demo__echo"), tool_names.end());
    // The second call carries the server's answer back.
    EXPECT_EQ(reqs[1].json["messages"][33]["tool_call_id"], "call-1");
    EXPECT_NE(reqs[1].json["messages"][33]["content"].get<std::string>().find("Echo: hi"), std::string::npos);

    // The stored answer and its record; the cancel entry is gone; no server outlives the turn.
    auto msgs = f.messages(id);
    ASSERT_EQ(msgs.size(), 47u);
    EXPECT_EQ(msgs[45].content, "check the app");
    EXPECT_EQ(msgs[46].role, "assistant");
    EXPECT_EQ(msgs[46].content, "All good");
    const Json& meta = msgs[46].meta;
    std::vector<std::string> meta_keys;
    for (auto& [k, v] : meta.items()) meta_keys.push_back(k);
    EXPECT_EQ(meta_keys, (std::vector<std::string>{"error", "ext", "model", "provider", "steps"}));
    EXPECT_EQ(meta["error"], nullptr);
    EXPECT_EQ(meta["model"], "gpt-x");
    EXPECT_EQ(meta["provider"], "Stand-in");
    EXPECT_EQ(meta["ext"], ext);
    ASSERT_EQ(meta["steps"].size(), 1u);
    EXPECT_EQ(meta["steps"][0]["name"], "demo__echo");
    EXPECT_EQ(meta["steps"][0]["approved"], true);
    EXPECT_FALSE(f.subs.ai.cancels.has(id));
    EXPECT_TRUE(eventually([&] { return processes_in(proj) == 0; })) << "an MCP server outlived the turn";
    // The activity log names the server that did not start.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity WHERE category='ai' AND level='warning' AND "
                      "message='AI extension problem: Demo / hung: start timed out'"),
              1);
}

TEST(ChatSend, PlanModeCancelAndDeletedProject) {
    TH_REQUIRE_KEYRING();
    ChatRig f;
    f.with_project();

    // Plan mode: no tool that changes anything, and the prompt ends with the plan note.
    std::string plan = f.conversation("t", "p1");
    f.provider.expect("POST", "/v1/chat/completions", answer_text("1. step"));
    f.turn(plan, "plan it", {{"mode", "plan"}});
    auto req = f.provider.requests().back();
    std::vector<std::string> names;
    for (auto& t : req.json["tools"]) names.push_back(t["function"]["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "search_files"}));
    std::string system = req.json["messages"][0]["content"];
    EXPECT_TRUE(system.ends_with("numbered plan of the changes you would make and wait for the user."));

    // Stop during the first model call: the collected text is stored with the error.
    std::string stop = f.conversation("t");
    ProviderReply stalled;
    stalled.raw_chunks = {sse({{"choices", {{{"delta", {{"content", "Partial"}}}}}}}), sse({{"choices", {{{"delta", {{"content", "never"}}}}}}})};
    stalled.stall_before = 1;
    f.provider.expect("POST", "/v1/chat/completions", stalled);
    std::size_t before = f.log.all().size();
    f.ok("chat_send", {{"sessionId", stop}, {"text", "go"}, {"opts", nullptr}});
    ASSERT_TRUE(eventually([&] {
        auto all = f.log.all();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i]["kind"] == "delta") return true;
        return false;
    }));
    f.ok("chat_cancel", {{"sessionId", stop}});
    ASSERT_TRUE(eventually([&] { return !f.subs.ai.cancels.has(stop); }));
    auto all = f.log.all();
    EXPECT_EQ(all.back(), (Json{{"sessionId", stop}, {"kind", "error"}, {"text", "CANCELLED"}}));
    auto msgs = f.messages(stop);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].content, "Partial");  // what the user read before Stop is kept
    EXPECT_EQ(msgs[1].meta["error"], "CANCELLED");

    // A conversation whose project was deleted still gets its turn, without project tools.
    std::string gone = f.conversation("t", "deleted-project");
    f.provider.expect("POST", "/v1/chat/completions", answer_text("hello"));
    auto events = f.turn(gone, "hi");
    EXPECT_EQ(kinds_of(events).back(), "done");
    EXPECT_EQ(f.session(gone).server_id, std::nullopt);
    EXPECT_EQ(f.provider.requests().back().json["tools"].size(), 5u);  // the project still counts as attached
}

// What the pages learn of the turns the program holds: which run, whether an answer was taken, that
// a question was answered; and a conversation deleted while its turn waits on a question, stopped
// first as the page does, leaves nothing waiting.
TEST(ChatSend, WhatRunsAnswersTakenAndADeletedConversationsTurn) {
    TH_REQUIRE_KEYRING();
    ChatRig f;
    fs::path proj = f.with_project();
    auto running = [&](const std::string& id) {
        for (auto& s : f.ok("chat_sessions", Json::object()))
            if (s["id"] == id) return s["running"];
        return Json("not listed");
    };
    auto events_of = [&](const std::string& id, std::size_t from) {
        std::vector<Json> out;
        auto all = f.log.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]["sessionId"] == id) out.push_back(all[i]);
        return out;
    };
    auto asked = [&](const std::string& id, std::size_t from) {
        Json found;
        EXPECT_TRUE(eventually([&] {
            for (auto& e : events_of(id, from))
                if (e["kind"] == "approval") found = e;
            return found.is_object();
        }));
        return found.is_object() ? found["data"]["requestId"].get<std::string>() : std::string();
    };

    std::string id = f.conversation("t", "p1");
    std::string idle = f.conversation("idle", "p1");
    f.provider.expect("POST", "/v1/chat/completions", answer_call("write_file", {{"path", "a.txt"}, {"content", "A"}}));
    f.provider.expect("POST", "/v1/chat/completions", answer_text("Written"));
    std::size_t from = f.log.all().size();
    f.ok("chat_send", {{"sessionId", id}, {"text", "write a"}, {"opts", nullptr}});
    std::string question = asked(id, from);
    EXPECT_EQ(running(id), true);
    EXPECT_EQ(running(idle), false);
    // The first answer is taken; the second is told that it came too late.
    EXPECT_EQ(f.ok("ai_approve", {{"requestId", question}, {"approved", true}}), true);
    EXPECT_EQ(f.ok("ai_approve", {{"requestId", question}, {"approved", false}}), false);
    ASSERT_TRUE(eventually([&] { return !f.subs.ai.cancels.has(id); })) << "the turn did not end";
    auto events = events_of(id, from);
    EXPECT_EQ(kinds_of(events),
              (std::vector<std::string>{"ext", "tool_call", "approval", "answered", "tool_result", "delta", "done"}));
    EXPECT_EQ(events[3]["data"], (Json{{"requestId", question}}));
    EXPECT_EQ(running(id), false);

    // Deleted while its question waits: stopped first, the turn ends as stopped, with nothing left
    // waiting, nothing written and nothing stored.
    std::string deleted = f.conversation("deleted", "p1");
    f.provider.expect("POST", "/v1/chat/completions", answer_call("write_file", {{"path", "b.txt"}, {"content", "B"}}));
    from = f.log.all().size();
    f.ok("chat_send", {{"sessionId", deleted}, {"text", "write b"}, {"opts", nullptr}});
    ASSERT_FALSE(asked(deleted, from).empty());
    f.ok("chat_cancel", {{"sessionId", deleted}});
    f.ok("chat_session_delete", {{"id", deleted}});
    ASSERT_TRUE(eventually([&] { return !f.subs.ai.cancels.has(deleted); })) << "the turn did not end";
    EXPECT_TRUE(f.subs.ai.approvals.waiting().empty());
    EXPECT_EQ(events_of(deleted, from).back(), (Json{{"sessionId", deleted}, {"kind", "error"}, {"text", "CANCELLED"}}));
    EXPECT_EQ(running(deleted), "not listed");
    EXPECT_FALSE(fs::exists(proj / "b.txt"));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM chat_messages WHERE session_id='" + deleted + "'"), 0);
}

}  // namespace
}  // namespace th::test
