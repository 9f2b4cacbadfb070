/*
 * Asks a provider for one short reply, through its command-line tool or its HTTP API.
 */
#include "ai/provider_test.hpp"

#include "ai/requests.hpp"
#include "core/error.hpp"

namespace th::ai {

nlohmann::json connection_test_body(const AiProvider& p) {
    nlohmann::json body = {{"model", p.model},
                           {"messages", {{{"role", "user"}, {"content", std::string(kHttpTestPrompt)}}}}};
    // A reasoning model of another kind gets no max_tokens.
    if (is_anthropic(p))
        body["max_tokens"] = 32;
    else if (!is_reasoning_model(p.model))
        body["max_tokens"] = 16;
    return body;
}

std::string test_provider(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                          std::chrono::milliseconds limit, const CliLimits& cli) {
    // Command-line kinds run under the limits in `cli`; `limit` bounds the HTTP request alone.
    if (is_cli_kind(p.kind)) return test_cli_provider(p, cli);
    return answer_text(post_chat_once(st, creds, p, connection_test_body(p), limit)).value_or("OK");
}

}  // namespace th::ai
