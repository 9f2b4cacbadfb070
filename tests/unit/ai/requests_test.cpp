// What every provider request shares: the reasoning-model rule, endpoints, the header errors and the
// collection of streamed tool calls.
#include <regex>

#include "ai_env.hpp"
#include "../support/error_of.hpp"

using namespace th;
using namespace th::test;

namespace {

// The tests vary the kind and the base URL; id and model are fixed fillers. The key is not part of
// this, since provider_request takes it as an argument.
ai::AiProvider provider_of(std::string kind, std::string base) {
    ai::AiProvider p;
    p.id = "p1";
    p.kind = std::move(kind);
    p.base_url = std::move(base);
    p.model = "m";
    return p;
}

}  // namespace

// The two lists pin the rule down: case is ignored, and the name must begin with "o" and a digit
// or with "gpt-5". "o9x" passes, while "omni", "xo3" and "gpt5" do not.
TEST(AiRequests, ReasoningModels) {
    for (const char* yes : {"o3-mini", "O4", "o1", "GPT-5-mini", "gpt-5", "o9x"})
        EXPECT_TRUE(ai::is_reasoning_model(yes)) << yes;
    // The escaped entry is an O with an umlaut before a 3, which must not pass as "o3". Its
    // literal is split because the hex escape would otherwise take the 3 as a further digit.
    for (const char* no : {"omni", "o", "gpt-4o", "gpt5", "", "\xC3\x96" "3", "xo3", "gpt-4"})
        EXPECT_FALSE(ai::is_reasoning_model(no)) << no;
}

TEST(AiRequests, EndpointsOfBothFamilies) {
    using ai::Endpoint;
    struct Case {
        const char* kind;
        const char* base;
        Endpoint use;
        std::string want;
    };
    const std::string pub(ai::kAnthropicPublicBase);
    for (const Case& k : std::vector<Case>{
             {"anthropic", "http://h:8/v1", Endpoint::Chat, "http://h:8/v1/messages"},
             {"anthropic", "http://h:8", Endpoint::Chat, "http://h:8/v1/messages"},
             {"anthropic", "http://h:8/v1/v1", Endpoint::Models, "http://h:8/v1/models"},
             {"anthropic", "http://h:8/x", Endpoint::Models, "http://h:8/x/v1/models"},
             {"anthropic", "", Endpoint::Chat, pub + "/v1/messages"},
             {"anthropic", "", Endpoint::Models, pub + "/v1/models"},
             {"openai", "http://h:8/v1", Endpoint::Chat, "http://h:8/v1/chat/completions"},
             {"openai", "http://h:8", Endpoint::Models, "http://h:8/models"},
             {"Anthropic", "http://h:8/v1", Endpoint::Models, "http://h:8/v1/models"}}) {
        EXPECT_EQ(ai::endpoint_url(provider_of(k.kind, k.base), k.use), k.want) << k.kind << " " << k.base;
    }
    EXPECT_EQ(pub.rfind("https://", 0), 0u);
}

TEST(AiRequests, FamilyHeadersAndAKeyHttpCannotCarry) {
    // A map makes the comparison independent of the order of the headers.
    auto headers = [](const ai::ProviderRequest& r) {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : r.http.headers) out[k] = v;
        return out;
    };
    // Without a key, anthropic still sends x-api-key with an empty value, whereas openai below
    // sends no authorization header.
    auto a = ai::provider_request(provider_of("anthropic", ""), ai::Endpoint::Chat, std::nullopt, std::chrono::seconds(1));
    EXPECT_EQ(headers(a), (std::map<std::string, std::string>{{"anthropic-version", "2023-06-01"}, {"x-api-key", ""}}));
    EXPECT_EQ(a.http.method, "POST");
    EXPECT_EQ(a.http.timeout, std::chrono::seconds(1));
    auto o = ai::provider_request(provider_of("openai", "http://h"), ai::Endpoint::Models, std::nullopt,
                                  std::chrono::seconds(1));
    EXPECT_TRUE(o.http.headers.empty());
    EXPECT_EQ(o.http.method, "GET");
    o = ai::provider_request(provider_of("openai", "http://h"), ai::Endpoint::Chat, "k", std::chrono::seconds(1));
    o.with_json_body({{"b", 1}, {"a", 2}});
    EXPECT_EQ(headers(o), (std::map<std::string, std::string>{{"authorization", "Bearer k"},
                                                              {"content-type", "application/json"}}));
    // Json objects keep their keys sorted, so the body does not follow the order given above.
    EXPECT_EQ(o.http.body, R"({"a":2,"b":1})");

    // The bad key fails when sent, as an HTTP error that does not show it.
    StateFixture fx;
    for (const char* kind : {"anthropic", "openai"}) {
        // CR LF would end the header line and start another, so this key cannot be a header value.
        auto bad = ai::provider_request(provider_of(kind, "http://127.0.0.1:9"), ai::Endpoint::Chat,
                                        "sk-secret\r\nX-Evil: 1", std::chrono::seconds(1));
        std::string err = error_of([&] { ai::send_request(*fx.st, bad); });
        EXPECT_EQ(err.rfind("HTTP: ", 0), 0u) << err;
        EXPECT_EQ(err.find("sk-secret"), std::string::npos) << err;
    }
}

// Three slots become two calls. Slot 0 comes first although it was filled second; its empty id is
// replaced by a generated one and its broken JSON by an empty object. Slot 2 has no tool name and
// is dropped.
TEST(AiRequests, StreamedToolCallsInIndexOrder) {
    ai::ToolCallSlots slots;
    slots[1] = {"call_b", "read_file", R"({"path":"a.txt"})"};
    slots[0] = {"", "list_files", R"({"path":)"};  // cut short
    slots[2] = {"call_c", "", "{}"};
    EXPECT_EQ(ai::tool_call_slot(slots, 2)->id, "call_c");
    EXPECT_EQ(ai::tool_call_slot(slots, 7), nullptr);
    auto calls = ai::collect_tool_calls(slots);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "list_files");
    // The form of a random UUID: version digit 4, then a variant digit from 8 to b.
    EXPECT_TRUE(std::regex_match(calls[0].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << calls[0].id;
    EXPECT_EQ(calls[0].input, Json::object());
    EXPECT_EQ(calls[1].id, "call_b");
    EXPECT_EQ(calls[1].input, Json({{"path", "a.txt"}}));
}

// A null body is printed as "null", a code without a standard phrase such as 599 gets a
// placeholder, and a body that is not JSON, or is empty, counts as null.
TEST(AiRequests, StatusErrorTexts) {
    EXPECT_EQ(ai::status_error(500, nullptr).display(), "500 Internal Server Error: null");
    EXPECT_EQ(ai::status_error(599, Json({{"a", 1}})).display(), "599 <unknown status code>: {\"a\":1}");
    EXPECT_EQ(ai::body_json_or_null("<html>"), nullptr);
    EXPECT_EQ(ai::body_json_or_null(""), nullptr);
}
