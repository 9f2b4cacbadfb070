#pragma once
// What the layers above may use of the updater.
#include "core/command_registry.hpp"
#include "updater/updater.hpp"

namespace th::updater {

// The update commands: check, address, download, cancel, install and restart.
void register_commands(CommandRegistry& r, Updater& updater);

}  // namespace th::updater
