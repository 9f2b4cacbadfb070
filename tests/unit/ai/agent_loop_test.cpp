/*
 * Runs the agent loop against a scripted local provider and checks the requests it sends, the text
 * it streams, the history it builds and the errors it reports. LoopRun holds one run: a test
 * queues answers with expect(), calls run(), then reads the recorded requests, the reply and the
 * history. Queued answers must match the requests exactly, since the Provider destructor fails the
 * test on leftovers and on requests nobody set up. The two tests of request bodies call the body
 * builders directly and so need neither provider nor keyring.
 */
#include <gtest/gtest.h>

#include "ai/agent_loop.hpp"
#include "core/ids.hpp"
#include "turn_env.hpp"

namespace th::test {
namespace {

// Recorded bodies are parsed without key order; expectations compare the same way.
using J = nlohmann::json;

// One streamed OpenAI chunk. The extra brace level makes choices an array of one object, with the
// text at choices[0].delta.content.
Json oa_text(const std::string& piece) {
    return {{"choices", {{{"delta", {{"content", piece}}}}}}};
}
// Takes the tool_calls array as it is, so a test can leave out the index, the id or the name of a
// fragment.
Json oa_calls(const Json& calls) {
    return {{"choices", {{{"delta", {{"tool_calls", calls}}}}}}};
}
ProviderReply stream(std::vector<std::string> chunks) {
    ProviderReply r;
    r.raw_chunks = std::move(chunks);
    return r;
}
ProviderReply text_answer(const std::string& text) {
    return stream({sse(oa_text(text)), "data: [DONE]\n\n"});
}
// An answer that asks for one tool and ends without [DONE], so the loop must also accept a stream
// that simply stops. The arguments are an empty object because the tests using it check that a
// tool step took place, not what the tool returned.
ProviderReply call_answer(const std::string& id) {
    return stream({sse(oa_calls({{{"index", 0}, {"id", id}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}}))});
}

// One loop run against the stand-in, with what it left behind.
struct LoopRun {
    // Must stay declared before ctx: members are initialised in declaration order, and the
    // constructor builds ctx from env.
    TurnEnv env;
    Provider provider;
    ai::AiProvider p;
    std::vector<ai::AgentMessage> history{ai::AgentMessage::user("hi")};
    std::vector<ai::ToolDef> tools;
    std::string reply;
    ext::ExtContext ext;
    Json steps = Json::array();
    // Set only by key(), so the destructor deletes a secret only when this run stored one.
    std::optional<std::string> stored_key;
    ai::TurnContext ctx;

    explicit LoopRun(std::string kind = "openai", ai::AiLimits limits = {})
        : env(limits), ctx(env.context(env.session(std::nullopt, std::nullopt))) {
        // The keyring account is derived from this id, so a fresh one keeps each run away from the
        // keys of others.
        p.id = new_uuid();
        p.name = "stand-in";
        p.kind = std::move(kind);
        // The loop appends /v1/messages for Anthropic but only /chat/completions for the OpenAI
        // kind, which therefore needs /v1 in its base address.
        p.base_url = provider.base() + (p.kind == "anthropic" ? "" : "/v1");
        p.model = "gpt-4o";
        // 0.5 is exact in binary, so widening the float to the double of the JSON body changes
        // nothing.
        p.temperature = 0.5f;
        p.max_tokens = 1000;
    }
    ~LoopRun() {
        if (stored_key) env.ai.creds.delete_secret(ai::provider_account(p.id));
    }
    void key(const std::string& k) {
        env.ai.creds.store_secret(ai::provider_account(p.id), k);
        stored_key = k;
    }
    // The loop's error text, or "" when it ended well.
    std::string run() {
        // Only AppError becomes text; another exception type escapes and fails the test.
        try {
            ai::run_agent_loop(ctx, p, "SYS", history, tools, reply, ext, steps);
            return "";
        } catch (const AppError& e) {
            return e.display();
        }
    }
};

TEST(AgentLoop, OpenAiPlainAnswer) {
    TH_REQUIRE_KEYRING();
    LoopRun r;
    EventLog log(r.env.st().events);
    r.provider.expect("POST", "/v1/chat/completions", text_answer("Hello"));
    EXPECT_EQ(r.run(), "");
    EXPECT_EQ(r.reply, "Hello");
    EXPECT_EQ(r.history.size(), 1u);  // the final answer is not added
    ASSERT_EQ(r.provider.requests().size(), 1u);
    auto req = r.provider.requests()[0];
    // With no key stored the header has to be absent, not sent with an empty token.
    EXPECT_FALSE(req.has_header("authorization"));
    EXPECT_EQ(req.header("content-type"), "application/json");
    J expected = {{"model", "gpt-4o"},
                     {"messages", {{{"role", "system"}, {"content", "SYS"}}, {{"role", "user"}, {"content", "hi"}}}},
                     {"stream", true},
                     {"temperature", static_cast<double>(0.5f)},
                     {"max_tokens", 1000}};
    EXPECT_EQ(req.json, expected);
    // The one delta is the whole event list: the loop itself announces no end of the answer.
    EXPECT_EQ(log.kinds(), std::vector<std::string>{"delta"});
    EXPECT_EQ(log.all()[0], (Json{{"sessionId", r.ctx.conversation.id}, {"kind", "delta"}, {"text", "Hello"}}));
}

// Every quirk of a real stream in one answer: lines and a Persian character split across chunks,
// event and comment lines, data after [DONE], bad JSON, arguments in three pieces, index-less
// fragments, an index that leaves gaps, and a last line without a line feed.
TEST(AgentLoop, OpenAiStreamQuirks) {
    TH_REQUIRE_KEYRING();
    LoopRun r;
    EventLog log(r.env.st().events);
    r.key("sk-test");
    std::string persian = sse(oa_text("سلام"));
    // The letter takes two bytes, D8 B3. Finding the first and adding 1 ends one chunk on D8 and
    // starts the next with B3, so decoding chunk by chunk would break the letter.
    std::size_t mid = persian.find("\xd8\xb3") + 1;  // inside the first letter
    // Starting at index 3 leaves slots 0 to 2 without a name. The arguments arrive as {"pa, then
    // th":"a. and then txt"}, which join to {"path":"a.txt"}. Only the first fragment has the id
    // and the name, so the later ones must be matched by index.
    std::string args = sse(oa_calls({{{"index", 3}, {"id", "c3"}, {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}}}));
    std::vector<std::string> chunks = {
        "event: message\n", ": ping\n\n", persian.substr(0, mid), persian.substr(mid),
        "data: {not json}\n\n", "data: [DONE]\n\n",  // the stream goes on after [DONE]
        args.substr(0, 20), args.substr(20),
        sse(oa_calls({{{"index", 3}, {"function", {{"arguments", "th\":\"a."}}}}})),
        sse(oa_calls({{{"index", 3}, {"function", {{"arguments", "txt\"}"}}}}})),
        // Index-less: the name and the arguments land in two new slots.
        sse(oa_calls({{{"function", {{"name", "list_files"}}}}})),
        sse(oa_calls({{{"function", {{"arguments", "{\"path\":\".\"}"}}}}})),
        sse(oa_text(" world")),
        "data: " + oa_text(" lost").dump()};  // no line feed at the end
    r.provider.expect("POST", "/v1/chat/completions", stream(chunks));
    // The first answer holds tool calls, so the loop asks a second time; this plain text ends it.
    r.provider.expect("POST", "/v1/chat/completions", text_answer("Done"));

    EXPECT_EQ(r.run(), "");
    // The texts of the two steps are joined by a blank line. " lost" is missing because its line
    // never got a line feed.
    EXPECT_EQ(r.reply, "سلام world\n\nDone");
    // The events carry the raw pieces alone, so the blank line between steps does not appear here.
    EXPECT_EQ(log.text(), "سلام worldDone");
    auto reqs = r.provider.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
    // The assistant entry carries the two named calls in slot order; the other slots were dropped.
    const Json& msgs = reqs[1].json["messages"];
    // System, user, assistant and one result for each of the two calls.
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[2]["role"], "assistant");
    EXPECT_EQ(msgs[2]["content"], "سلام world");
    const Json& calls = msgs[2]["tool_calls"];
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (J{{"id", "c3"}, {"type", "function"},
                              {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a.txt\"}"}}}}));
    // The second index-less fragment had arguments but no name, so its slot was dropped.
    // list_files is left with no arguments and goes out with an empty object.
    EXPECT_EQ(calls[1]["function"], (J{{"name", "list_files"}, {"arguments", "{}"}}));
    EXPECT_EQ(calls[1]["id"].get<std::string>().size(), 36u);  // a made-up UUID
    // The system prompt is not part of the history, so message 3 of the request is history entry
    // 2.
    EXPECT_EQ(msgs[3], (J{{"role", "tool"}, {"tool_call_id", "c3"}, {"content", r.history[2].text}}));
    EXPECT_EQ(msgs[4]["tool_call_id"], calls[1]["id"]);
    // User, assistant and two results; the closing "Done" is not added.
    ASSERT_EQ(r.history.size(), 4u);
}

TEST(AgentLoop, OpenAiRequestBodyRules) {
    ai::AiProvider p;
    p.model = "gpt-4o";
    p.temperature = 0.25f;
    p.max_tokens = 77;
    // Two independent rules. The model name decides on the temperature: an "o" followed by a
    // digit, or gpt-5, in either letter case, drops it, while "o" and "oa1" keep it. The address
    // decides on the name of the limit: api.openai.com gets max_completion_tokens even for "oa1",
    // and other hosts get max_tokens even for "GPT-5.1-codex".
    struct Case {
        std::string model, base;
        float temperature;
        Json want_temperature;  // null member means "absent" below when absent is true
        bool absent;
        const char* limit_key;
    } cases[] = {
        {"O3-mini", "http://h/v1", 0.25f, nullptr, true, "max_tokens"},
        {"gpt-5", "https://api.openai.com/v1", 0.25f, nullptr, true, "max_completion_tokens"},
        {"GPT-5.1-codex", "http://h", 0.25f, nullptr, true, "max_tokens"},
        {"o", "http://h", 0.25f, 0.25, false, "max_tokens"},
        {"oa1", "https://api.openai.com", 0.25f, 0.25, false, "max_completion_tokens"},
        {"gpt-4o", "http://h", std::nanf(""), nullptr, false, "max_tokens"},
    };
    for (const auto& c : cases) {
        p.model = c.model;
        p.base_url = c.base;
        p.temperature = c.temperature;
        Json b = ai::openai_chat_body(p, "", {}, {});
        // Asked before the [] below, which on a non-const Json would create a missing key and hide
        // its absence.
        EXPECT_EQ(b.contains("temperature"), !c.absent) << c.model;
        if (!c.absent) {
            // JSON has no NaN, so for that case the key must be present with a null value, which
            // differs from leaving it out.
            EXPECT_EQ(b["temperature"], c.want_temperature) << c.model;
        }
        EXPECT_EQ(b[c.limit_key], 77) << c.model;
        // The two bools add up to 1 only when exactly one of the limit names is sent. A wrong name
        // in the line above would also show here, because [] adds the missing key.
        EXPECT_EQ(b.contains("max_tokens") + b.contains("max_completion_tokens"), 1) << c.model;
        EXPECT_EQ(b["messages"], (Json::array({{{"role", "system"}, {"content", ""}}}))) << "system always first";
    }
    // An assistant entry without text sends null content; tools go as functions.
    std::vector<ai::AgentMessage> h{ai::AgentMessage::assistant("", {{"c1", "read_file", {{"path", "x"}}}})};
    // p still holds the values of the last case; only the messages and the tools matter from here
    // on.
    Json b = ai::openai_chat_body(p, "S", h, {{"t", "d", {{"type", "object"}}}});
    EXPECT_EQ(b["messages"][1]["content"], nullptr);
    EXPECT_EQ(b["tools"], (Json::array({{{"type", "function"},
                                         {"function", {{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}})));
}

TEST(AgentLoop, AnthropicBodyMergesToolResults) {
    ai::AiProvider p;
    p.kind = "anthropic";
    p.model = "claude-x";
    // Infinity has no JSON form either, and is expected as null in the body.
    p.temperature = std::numeric_limits<float>::infinity();
    p.max_tokens = 9;
    std::vector<ai::AgentMessage> h{
        ai::AgentMessage::user("u1"),
        ai::AgentMessage::assistant(""),  // an empty answer of an earlier failed step
        ai::AgentMessage::assistant("look", {{"a", "read_file", {{"path", "x"}}}, {"b", "list_files", Json::object()}}),
        ai::AgentMessage::tool_result("a", "read_file", "r1"),
        ai::AgentMessage::tool_result("b", "list_files", "r2"),
        ai::AgentMessage::user("u2"),
        ai::AgentMessage::tool_result("c", "x", "r3"),  // never merged into a plain user text
    };
    // Seven entries become six messages. The neighbouring results r1 and r2 share one user
    // message, while r3 follows a plain user text and gets its own. The empty assistant entry is
    // sent as "…" because the API refuses empty text blocks.
    Json b = ai::anthropic_chat_body(p, "S", h, {{"t", "d", {{"type", "object"}}}});
    Json want_messages = Json::array({
        {{"role", "user"}, {"content", "u1"}},
        {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "…"}}}}},
        {{"role", "assistant"},
         {"content", {{{"type", "text"}, {"text", "look"}},
                      {{"type", "tool_use"}, {"id", "a"}, {"name", "read_file"}, {"input", {{"path", "x"}}}},
                      {{"type", "tool_use"}, {"id", "b"}, {"name", "list_files"}, {"input", Json::object()}}}}},
        {{"role", "user"},
         {"content", {{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "r1"}},
                      {{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", "r2"}}}}},
        {{"role", "user"}, {"content", "u2"}},
        {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "c"}, {"content", "r3"}}}}},
    });
    EXPECT_EQ(b["messages"], want_messages);
    // The system prompt is a member of its own here, not the first message as in the OpenAI body.
    EXPECT_EQ(b["system"], "S");
    EXPECT_EQ(b["temperature"], nullptr);
    EXPECT_EQ(b["max_tokens"], 9);
    EXPECT_EQ(b["tools"], (Json::array({{{"name", "t"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}})));
}

TEST(AgentLoop, AnthropicStreamAndAddress) {
    TH_REQUIRE_KEYRING();
    // Each trailing /v1 is removed before /v1/messages is added, so "/v1/v1" and "" give the same
    // path. A trailing slash is not removed, hence the double slash in the last case.
    struct Case {
        std::string suffix, path;
    } cases[] = {{"", "/v1/messages"}, {"/v1", "/v1/messages"}, {"/v1/v1", "/v1/messages"}, {"/", "//v1/messages"}};
    for (const auto& c : cases) {
        LoopRun r("anthropic");
        r.p.base_url = r.provider.base() + c.suffix;
        r.key("ak-1");
        auto ev = [](Json j) { return sse(j); };
        std::string part2 = ev({{"type", "content_block_delta"}, {"index", 1},
                                {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"path\": "}}}});
        // The three argument pieces for index 1 join to {"path": "a"} with a space on either side,
        // which must still parse. Cutting part2 at byte 30 also splits a data line between chunks.
        // Block 2 gets no delta at all, and its input has to come out as an empty object.
        r.provider.expect("POST", c.path, stream({
            ev({{"type", "message_start"}}), "event: ping\n", ev({{"type", "ping"}}),
            ev({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
            ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Reading"}}}}),
            // The same index twice: the second block wins.
            ev({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "tool_use"}, {"id", "old"}, {"name", "x"}}}}),
            ev({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}}}}),
            ev({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", " {"}}}}),
            part2.substr(0, 30), part2.substr(30),
            ev({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"a\"} "}}}}),
            ev({{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "t2"}, {"name", "list_files"}}}}),
            ev({{"type", "message_stop"}})}));
        // This delta has no index and no block start before it, yet its text must count.
        r.provider.expect("POST", c.path, stream({ev({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "ok"}}}})}));
        EXPECT_EQ(r.run(), "") << c.suffix;
        auto reqs = r.provider.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].header("x-api-key"), "ak-1");
        EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
        // Message 0 is the user's, since the system prompt is sent apart; message 1 is the
        // assistant entry of the first step.
        const Json& blocks = reqs[1].json["messages"][1]["content"];
        EXPECT_EQ(blocks, (J::array({{{"type", "text"}, {"text", "Reading"}},
                                        {{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", {{"path", "a"}}}},
                                        {{"type", "tool_use"}, {"id", "t2"}, {"name", "list_files"}, {"input", J::object()}}})));
        // The results of both tools travel in a single user message.
        EXPECT_EQ(reqs[1].json["messages"][2]["content"].size(), 2u);
        EXPECT_EQ(r.reply, "Reading\n\nok");
    }
}

TEST(AgentLoop, FailuresAndWhatSurvivesThem) {
    TH_REQUIRE_KEYRING();
    std::string long_body(1000, 'e');
    // An error body is cut to 800 bytes: 1000 come in, so the note counts 200 left out.
    std::string cut = std::string(800, 'e') + "\n… [truncated 200 bytes]";
    struct Case {
        const char* what;
        std::string kind;
        std::vector<ProviderReply> replies;
        std::string error;
        // Empty in every case, even where "partial" had already arrived: a step that fails adds
        // nothing to the reply. A cancelled step differs, as CancelAndTimeLimit shows.
        std::string reply;
    } cases[] = {
        {"401", "openai", {text_reply(long_body, 401, "text/plain")}, "AI API error 401 Unauthorized: " + cut, ""},
        {"500 after a tool step", "openai", {call_answer("c1"), text_reply("boom", 500, "text/plain")},
         "AI API error 500 Internal Server Error: boom", ""},
        {"error member beside choices", "openai",
         {stream({sse(oa_text("partial")),
                  sse({{"error", {{"message", "overloaded"}}}, {"choices", {{{"delta", {{"content", "x"}}}}}}})})},
         "AI API error: {\"message\":\"overloaded\"}", ""},
        {"anthropic stream error", "anthropic",
         {stream({sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}),
                  sse({{"type", "error"}, {"error", {{"message", 5}}}})})},
         "AI API error: unknown", ""},
        {"anthropic without a key", "anthropic", {}, "NO_API_KEY", ""},
    };
    for (auto& c : cases) {
        LoopRun r(c.kind);
        std::string path = c.kind == "anthropic" ? "/v1/messages" : "/v1/chat/completions";
        // The case without a key must reach the loop with nothing stored, or NO_API_KEY could not
        // come up.
        if (c.kind == "anthropic" && std::string(c.what) != "anthropic without a key") r.key("k");
        for (auto& rep : c.replies) r.provider.expect("POST", path, rep);
        // The OpenAI kind prints the whole error object. The Anthropic stream sends two errors and
        // the later one wins; its message is the number 5, not a string, so the text is "unknown".
        EXPECT_EQ(r.run(), c.error) << c.what;
        EXPECT_EQ(r.reply, c.reply) << c.what;
        // Equal counts show that a failed request is not repeated, and that a missing key stops
        // the run before any request.
        EXPECT_EQ(r.provider.requests().size(), c.replies.size()) << c.what;
    }
}

TEST(AgentLoop, StopsAfterFourteenModelCalls) {
    TH_REQUIRE_KEYRING();
    LoopRun r;
    // Each answer asks for a tool, so the loop never finds a final text and only its own limit can
    // end it. A fifteenth request would have no answer set up and would fail the test.
    for (int i = 0; i < 14; ++i) r.provider.expect("POST", "/v1/chat/completions", call_answer("c" + std::to_string(i)));
    EXPECT_EQ(r.run(), "MAX_STEPS");
    EXPECT_EQ(r.provider.requests().size(), 14u);
    // The 14th answer's tool still ran: 14 assistant entries and 14 results after the user message.
    EXPECT_EQ(r.history.size(), 29u);
    EXPECT_EQ(r.history.back().kind, ai::AgentMessage::Kind::ToolResult);
}

TEST(AgentLoop, CancelAndTimeLimit) {
    TH_REQUIRE_KEYRING();
    {  // Stop pressed while the answer streams: the next chunk ends the step.
        LoopRun r;
        ProviderReply rep = stream({sse(oa_text("one")), sse(oa_text("two"))});
        rep.stall_before = 1;
        r.provider.expect("POST", "/v1/chat/completions", rep);
        // Raising the flag from the event handler ties the stop to the first event of the run
        // instead of a guessed delay.
        int sub = r.env.st().events.subscribe([&](const std::string&, const Json&, const std::optional<std::string>&) {
            r.ctx.cancel->store(true);
        });
        EXPECT_EQ(r.run(), "CANCELLED");
        // The handler refers to r, so it is removed while r still exists.
        r.env.st().events.unsubscribe(sub);
        // What streamed before the stop stays in the reply; the chunk after it does not.
        EXPECT_EQ(r.reply, "one");
    }
    {  // Set before the loop starts: no request at all.
        LoopRun r;
        r.ctx.cancel->store(true);
        EXPECT_EQ(r.run(), "CANCELLED");
        EXPECT_TRUE(r.provider.requests().empty());
    }
    {  // A provider that never answers meets the shortened whole-request limit.
        ai::AiLimits limits;
        // Half a second instead of the normal limit keeps the test short.
        limits.agent_loop = std::chrono::milliseconds(500);
        LoopRun r("openai", limits);
        ProviderReply rep = stream({sse(oa_text("late"))});
        rep.stall_before = 0;
        r.provider.expect("POST", "/v1/chat/completions", rep);
        std::string err = r.run();
        // rfind from position 0 is a starts-with test; the wording after the prefix is left open.
        EXPECT_EQ(err.rfind("HTTP: ", 0), 0u) << err;
    }
}

}  // namespace
}  // namespace th::test
