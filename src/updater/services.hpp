#pragma once
// What the layers above may use of the updater.
#include "core/command_registry.hpp"
#include "updater/download.hpp"
#include "updater/old_exe.hpp"

namespace th::updater {

// Cancelling the download and restarting into the new program.
void register_commands(CommandRegistry& r, Download& download);

}  // namespace th::updater
