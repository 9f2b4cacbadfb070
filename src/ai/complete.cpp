#include "ai/complete.hpp"

#include <fmt/format.h>

#include "ai/requests.hpp"
#include "core/error.hpp"

namespace th::ai {

nlohmann::json completion_body(const AiProvider& p, const std::string& system, const std::string& user) {
    nlohmann::json body = {{"model", p.model}};
    if (is_anthropic(p)) {
        body["max_tokens"] = kCompletionMaxTokens;
        body["system"] = system;
        body["messages"] = {{{"role", "user"}, {"content", user}}};
        return body;
    }
    body["messages"] = {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}};
    if (!is_reasoning_model(p.model)) body["max_tokens"] = kCompletionMaxTokens;
    return body;
}

std::string complete_once(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                          const std::string& system, const std::string& user, const std::filesystem::path&,
                          std::chrono::milliseconds limit) {
    // The command-line tools answer through their own driver, which this build does not have yet.
    if (is_cli_kind(p.kind)) throw error_msg(fmt::format("{} providers cannot answer here yet", p.kind));
    return answer_text(post_chat_once(st, creds, p, completion_body(p, system, user), limit)).value_or("");
}

}  // namespace th::ai
