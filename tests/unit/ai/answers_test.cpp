// The one-shot completion and the connection test against the stand-in provider: the bodies sent,
// the answer forms, error statuses and the time limits.
#include "ai/complete.hpp"
#include "ai_env.hpp"
#include "core/text.hpp"
#include "../support/error_of.hpp"

using namespace th;
using namespace th::test;

namespace {

// Reads the provider back from the database, so the tests use the saved row and not their input.
// The lock ends with this function, before complete() sends its request.
ai::AiProvider stored(AiCommands& c, const std::string& id) {
    auto db = c.st().db.lock();
    return ai::get_provider(*db, id);
}

// Passes the limit held in c, which lets a test shorten it through AiLimits.
std::string complete(AiCommands& c, const std::string& id) {
    return ai::complete_once(c.st(), c.ai.creds, stored(c, id), "SYS", "USER", c.fx.dir.path(),
                             c.ai.limits.completion);
}

// Content is a Json value, not a string, so a test can also send null.
Json choices(const Json& content) {
    return {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

}  // namespace

TEST(AiAnswers, RecordedBodiesOfBothUses) {
    TH_REQUIRE_KEYRING();
    AiCommands c;
    Provider s;
    // The spaces around the model name must reach the request unchanged. Temperature 0.9 and limit
    // 7 are there to be ignored: the bodies below carry no temperature and use fixed limits.
    std::string anth = c.save({{"kind", "anthropic"}, {"baseUrl", s.base() + "/v1"}, {"model", " claude-m "},
                               {"apiKey", "sk-ant"}, {"temperature", 0.9}, {"maxTokens", 7}});
    std::string gpt = c.save({{"baseUrl", s.base() + "/v1"}, {"model", "gpt-4o"}});
    std::string o3 = c.save({{"baseUrl", s.base()}, {"model", "o3-mini"}, {"apiKey", "sk-o"}});

    // Two answers for each provider, one for the completion and one for the connection test. The
    // o3 provider's base address has no /v1, so its path has none either.
    for (int i = 0; i < 2; ++i) s.expect("POST", "/v1/messages", json_reply({{"content", {{{"text", "hi"}}}}}));
    for (int i = 0; i < 2; ++i) s.expect("POST", "/v1/chat/completions", json_reply(choices("hi")));
    for (int i = 0; i < 2; ++i) s.expect("POST", "/chat/completions", json_reply(choices("hi")));
    // This order fixes the indexes below: even requests are completions, odd ones connection
    // tests, in pairs for anth, gpt and o3.
    for (const auto& id : {anth, gpt, o3}) {
        EXPECT_EQ(complete(c, id), "hi");
        EXPECT_EQ(c.ok("ai_provider_test", {{"id", id}}), "hi");
    }
    auto r = s.requests();
    ASSERT_EQ(r.size(), 6u);
    // Compared as text, so key order and extra members count too.
    EXPECT_EQ(r[0].body,
              R"({"max_tokens":1200,"messages":[{"content":"USER","role":"user"}],"model":" claude-m ","system":"SYS"})");
    EXPECT_EQ(r[1].body, R"({"max_tokens":32,"messages":[{"content":"Reply with: OK","role":"user"}],"model":" claude-m "})");
    EXPECT_EQ(r[2].body,
              R"({"max_tokens":1200,"messages":[{"content":"SYS","role":"system"},{"content":"USER","role":"user"}],"model":"gpt-4o"})");
    EXPECT_EQ(r[3].body, R"({"max_tokens":16,"messages":[{"content":"Reply with: OK","role":"user"}],"model":"gpt-4o"})");
    // For o3-mini both uses leave the token limit out, where gpt-4o sends 1200 and 16.
    EXPECT_EQ(r[4].body,
              R"({"messages":[{"content":"SYS","role":"system"},{"content":"USER","role":"user"}],"model":"o3-mini"})");
    EXPECT_EQ(r[5].body, R"({"messages":[{"content":"Reply with: OK","role":"user"}],"model":"o3-mini"})");
    for (int i : {0, 1}) {
        EXPECT_EQ(r[i].header("x-api-key"), "sk-ant");
        EXPECT_EQ(r[i].header("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(r[i].has_header("authorization"));
    }
    for (int i : {2, 3}) EXPECT_FALSE(r[i].has_header("authorization")) << i;  // no key stored
    for (int i : {4, 5}) EXPECT_EQ(r[i].header("authorization"), "Bearer sk-o");
    for (const auto& q : r) EXPECT_EQ(q.header("content-type"), "application/json");
}

TEST(AiAnswers, AnswerFormsAndErrorStatuses) {
    TH_REQUIRE_KEYRING();
    AiCommands c;
    Provider s;
    std::string id = c.save({{"baseUrl", s.base()}});
    // Queues the reply twice because the completion and the connection test each take one, then
    // returns both outcomes as text. Failures get the prefix "error ", so an error can't pass for
    // an answer.
    auto both = [&](ProviderReply reply) {
        s.expect("POST", "/chat/completions", reply);
        s.expect("POST", "/chat/completions", reply);
        std::string once;
        try {
            once = complete(c, id);
        } catch (const AppError& e) {
            once = "error " + e.display();
        }
        auto [good, v] = c.d.call("ai_provider_test", {{"id", id}});
        return std::make_pair(once, (good ? "" : std::string("error ")) + v.get<std::string>());
    };
    using P = std::pair<std::string, std::string>;
    // Either form from either kind; neither gives the empty text and "OK".
    EXPECT_EQ(both(json_reply(choices("A"))), P("A", "A"));
    EXPECT_EQ(both(json_reply({{"content", {{{"type", "text"}, {"text", "B"}}}}})), P("B", "B"));
    EXPECT_EQ(both(json_reply(choices(nullptr))), P("", "OK"));
    EXPECT_EQ(both(json_reply({{"id", "x"}})), P("", "OK"));
    // A body that is not JSON counts as an answer without text when the status is 200.
    EXPECT_EQ(both(text_reply("<html>ok</html>", 200)), P("", "OK"));

    // With an error status the same kind of body is shown as null, not as its HTML.
    EXPECT_EQ(both(text_reply("<html>boom</html>", 500)),
              P("error 500 Internal Server Error: null", "error 500 Internal Server Error: null"));
    Json big = {{"error", {{"message", std::string(900, 'x')}, {"type", "authentication_error"}}}};
    std::string cut = "401 Unauthorized: " + truncate_output(big.dump(), 600);
    EXPECT_EQ(both(json_reply(big, 401)), P("error " + cut, "error " + cut));
    // The expected text is itself made with truncate_output, so this line proves that something
    // was really cut.
    EXPECT_LT(cut.size(), big.dump().size());
    // 599 has no standard reason phrase, which brings out the placeholder.
    EXPECT_EQ(both(json_reply({{"e", 1}}, 599)),
              P("error 599 <unknown status code>: {\"e\":1}", "error 599 <unknown status code>: {\"e\":1}"));
}

TEST(AiAnswers, ShortenedTimeLimitsAndUnknownProviders) {
    TH_REQUIRE_KEYRING();
    ai::AiLimits limits;
    limits.completion = std::chrono::milliseconds(500);
    limits.connection_test = std::chrono::milliseconds(300);
    AiCommands c(limits);
    Provider s;
    std::string id = c.save({{"baseUrl", s.base()}});
    ProviderReply slow = json_reply(choices("late"));
    // Longer than both limits, 500 and 300 ms, so each call must give up before the answer comes.
    slow.stall = std::chrono::milliseconds(1500);
    s.expect("POST", "/chat/completions", slow);
    // A request that times out still uses up its answer, so two are needed; one left over would
    // fail the Provider destructor.
    s.expect("POST", "/chat/completions", slow);
    std::string err = error_of([&] { complete(c, id); });
    EXPECT_EQ(err.rfind("HTTP: ", 0), 0u) << err;
    // Leaving off the first letter accepts both "Timed out" and "timed out".
    EXPECT_NE(err.find("imed out"), std::string::npos) << err;
    err = c.err("ai_provider_test", {{"id", id}});
    EXPECT_EQ(err.rfind("HTTP: ", 0), 0u) << err;
    EXPECT_NE(err.find("imed out"), std::string::npos) << err;

    EXPECT_EQ(c.err("ai_provider_test", {{"id", "no-such"}}), "NO_AI_PROVIDER");
    // An id of the wrong type is reported as an argument error, not as an unknown provider.
    EXPECT_EQ(c.err("ai_provider_test", {{"id", 5}}),
              "invalid args `id` for command `ai_provider_test`: invalid type: integer `5`, expected a string");
    // Nothing listens on this port.
    std::string closed = c.save({{"baseUrl", "http://127.0.0.1:9"}});
    EXPECT_EQ(c.err("ai_provider_test", {{"id", closed}}).rfind("HTTP: ", 0), 0u);
}
