#pragma once
// The connection test of a configured provider: one minimal request, the model's reply answered.
#include <chrono>
#include <string>

#include "ai/providers.hpp"
#include "ai/requests.hpp"

namespace th::ai {

inline constexpr std::string_view kHttpTestPrompt = "Reply with: OK";

nlohmann::json connection_test_body(const AiProvider& p);

// The reply, or "OK" when a 2xx answer carries no text. Changes nothing.
std::string test_provider(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                          std::chrono::milliseconds limit, const CliLimits& cli = {});

}  // namespace th::ai
