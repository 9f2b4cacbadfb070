#pragma once
// The model names offered for a provider: a fixed list for the command-line tools, the provider's
// own model list for an HTTP API.
#include <chrono>
#include <string>
#include <vector>

#include "ai/providers.hpp"
#include "ai/requests.hpp"
#include "core/json.hpp"

namespace th::ai {

const std::vector<std::string>& claude_cli_models();
const std::vector<std::string>& gemini_cli_models();

// An element's "id" text, else its "name" text; nothing for anything else.
std::optional<std::string> model_id_of(const Json& element);
// The names of a model-list answer, sorted byte-wise: "data" when it is an array, else "models".
std::vector<std::string> model_names(const Json& body);

// The names for a provider; an HTTP provider is asked anew with the given time limit. A body that is
// not JSON is AppError Http, whatever the status.
std::vector<std::string> provider_models(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                                         std::chrono::milliseconds limit);

}  // namespace th::ai
