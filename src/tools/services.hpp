#pragma once
// What the layers above may use of the tools subsystem.
#include "core/command_registry.hpp"
#include "tools/jobs.hpp"

namespace th::tools {

// Background jobs, developer tool detection, local Docker and the environment doctor.
void register_commands(CommandRegistry& r, Jobs& jobs);

}  // namespace th::tools
