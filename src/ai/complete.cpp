/*
 * Gets one answer to a system text and a user text. A command-line provider receives both joined
 * in one prompt and is bound by the tool's limits; any other provider gets a single HTTP request,
 * bound by the limit argument.
 */
#include "ai/complete.hpp"

#include "ai/requests.hpp"
#include "core/error.hpp"

namespace th::ai {

nlohmann::json completion_body(const AiProvider& p, const std::string& system, const std::string& user) {
    nlohmann::json body = {{"model", p.model}};
    // Anthropic's API takes the system text as a field of its own and requires max_tokens.
    if (is_anthropic(p)) {
        body["max_tokens"] = kCompletionMaxTokens;
        body["system"] = system;
        body["messages"] = {{{"role", "user"}, {"content", user}}};
        return body;
    }
    body["messages"] = {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}};
    // OpenAI's reasoning models refuse max_tokens, so it is left out for them.
    if (!is_reasoning_model(p.model)) body["max_tokens"] = kCompletionMaxTokens;
    return body;
}

std::string complete_once(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                          const std::string& system, const std::string& user, const std::filesystem::path& cwd,
                          std::chrono::milliseconds limit, const CliLimits& cli) {
    if (is_cli_kind(p.kind)) {
        // Read-only, with the tool's own account folder and effort: a one-shot answer changes nothing.
        AiProvider read_only = p;
        // The new object drops every saved option, "configDir" included.
        read_only.options = Json::object();
        read_only.options["permission"] = "read";
        return run_cli(CliRun{read_only, system + "\n\n" + user, cwd, std::nullopt, nullptr, nullptr}, cli).result;
    }
    return answer_text(post_chat_once(st, creds, p, completion_body(p, system, user), limit)).value_or("");
}

}  // namespace th::ai
