#pragma once
// One answer from the configured model, without tools, streaming or a conversation.
#include <chrono>
#include <filesystem>
#include <string>

#include "ai/providers.hpp"
#include "ai/requests.hpp"

namespace th::ai {

inline constexpr int kCompletionMaxTokens = 1200;

// The request body of a one-shot completion for an HTTP provider.
nlohmann::json completion_body(const AiProvider& p, const std::string& system, const std::string& user);

// The answer text ("" when a 2xx answer carries none). Nothing is stored, logged or emitted.
std::string complete_once(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                          const std::string& system, const std::string& user, const std::filesystem::path& cwd,
                          std::chrono::milliseconds limit, const CliLimits& cli = {});

}  // namespace th::ai
