#pragma once
// What every request to an HTTP model provider shares: where its key comes from, the endpoint built
// from the base address, the headers of the two API families, the JSON body, the reasoning-model
// rule, and the error text of an answer outside 2xx.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cli.hpp"
#include "ai/providers.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace th {
struct AppState;
namespace platform {
class CredentialStore;
}
}  // namespace th

namespace th::ai {

// The vendor's public API, used by an "anthropic" provider without a base address.
inline constexpr std::string_view kAnthropicPublicBase = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// A base address naming OpenAI's own API host takes the token limit as "max_completion_tokens".
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";

// Whole-request time limits of each user; tests shorten them.
struct AiLimits {
    std::chrono::milliseconds agent_loop{600'000};
    std::chrono::milliseconds completion{180'000};
    std::chrono::milliseconds connection_test{60'000};
    std::chrono::milliseconds model_list{30'000};
    CliLimits cli;
    // Each MCP server a chat turn starts, its handshake and tool listing included.
    std::chrono::milliseconds mcp_start{45'000};
};

bool is_anthropic(const AiProvider& p);
bool is_reasoning_model(std::string_view model);

enum class Endpoint { Chat, Models };
// The provider's address for a use: the Anthropic base loses every trailing "/v1" before the path,
// an OpenAI-compatible base is used as stored.
std::string endpoint_url(const AiProvider& p, Endpoint use);

// The stored key or nothing. Runs the credential store on the blocking pool, never under the database
// lock; a store failure other than a missing entry is AppError Keyring.
std::optional<std::string> provider_api_key(AppState& st, const platform::CredentialStore& creds,
                                             std::string_view provider_id);

// A request being built. A header value that HTTP cannot carry does not fail at once: the error is
// kept and sending fails with it.
struct ProviderRequest {
    HttpRequest http;
    std::optional<std::string> error;

    ProviderRequest& header(std::string name, std::string value);
    ProviderRequest& with_api_key_header(const std::string& key);
    ProviderRequest& with_anthropic_version();
    ProviderRequest& with_bearer(const std::string& key);
    ProviderRequest& with_json_body(const nlohmann::json& body);
};

// The request of a use with the family's endpoint and headers (the key or nothing) and a time limit.
ProviderRequest provider_request(const AiProvider& p, Endpoint use, const std::optional<std::string>& key,
                                 std::chrono::milliseconds limit);

// Sends it; a transport failure, the time limit or a recorded build error is AppError Http.
HttpResponse send_request(AppState& st, const ProviderRequest& r);

// The body as JSON; a body that does not parse is null.
Json body_json_or_null(const std::string& body);
// The error of an answer outside 200..299: "<code> <reason>: <body as compact JSON, cut at 600 bytes>".
AppError status_error(long status, const Json& body);
// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);
// The answer text of a chat answer in either family's form: choices[0].message.content, else
// content[0].text, when a text.
std::optional<std::string> answer_text(const Json& body);

// One streamed tool call of an OpenAI-compatible answer, as its fragments arrive.
struct ToolCallSlot {
    std::string id, name, arguments;
};
struct ToolCall {
    std::string id, name;
    Json input;
};
using ToolCallSlots = std::map<int64_t, ToolCallSlot>;
ToolCallSlot* tool_call_slot(ToolCallSlots& slots, int64_t index);
// In index order: nameless slots dropped, a missing id made up, arguments that do not parse give {}.
std::vector<ToolCall> collect_tool_calls(const ToolCallSlots& slots);

}  // namespace th::ai

namespace th::ai {

// One non-streamed chat request with a JSON body (keys in byte order): reads the key, sends, and
// answers the parsed body of a 2xx answer (null when it does not parse). Any other status is
// status_error.
Json post_chat_once(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                    const nlohmann::json& body, std::chrono::milliseconds limit);

}  // namespace th::ai
