#pragma once
// What the layers above may use of the AI subsystem.
#include "core/command_registry.hpp"

namespace th::ai {

// The chat sessions.
void register_commands(CommandRegistry& r);

}  // namespace th::ai
