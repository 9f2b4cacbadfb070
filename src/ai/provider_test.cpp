#include "ai/provider_test.hpp"

#include <fmt/format.h>

#include "ai/requests.hpp"
#include "core/error.hpp"

namespace th::ai {

nlohmann::json connection_test_body(const AiProvider& p) {
    nlohmann::json body = {{"model", p.model},
                           {"messages", {{{"role", "user"}, {"content", std::string(kHttpTestPrompt)}}}}};
    if (is_anthropic(p))
        body["max_tokens"] = 32;
    else if (!is_reasoning_model(p.model))
        body["max_tokens"] = 16;
    return body;
}

std::string test_provider(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                          std::chrono::milliseconds limit) {
    // The command-line tools are tested through their own driver, which this build does not have yet.
    if (is_cli_kind(p.kind)) throw error_msg(fmt::format("{} providers cannot be tested here yet", p.kind));
    return answer_text(post_chat_once(st, creds, p, connection_test_body(p), limit)).value_or("OK");
}

}  // namespace th::ai
