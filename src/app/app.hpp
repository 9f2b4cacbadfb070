#pragma once

namespace th::app {
// Parses the command line and runs the desktop program or, with --serve, the headless bridge.
int run(int argc, char** argv);
}  // namespace th::app
