#pragma once
#include <chrono>
#include <string>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::tools {

// The containers, volumes or images of the local Docker engine, one JSON value per line that docker
// printed (lines that do not read are skipped). Errors: "unknown kind", "DOCKER_UNAVAILABLE::<stderr>",
// the process runner's start and time-out errors.
Json docker_list(const std::string& kind, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs one action on a container or image and answers docker's stdout followed by its stderr, whatever
// the exit code; every action but logs is logged. Errors: "invalid container: <target>" (checked
// first), "unknown action", the process runner's start and time-out errors.
std::string docker_action(AppState& st, const std::string& action, const std::string& target,
                          std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace th::tools
