#pragma once
#include <string>
#include <vector>

namespace th::shell {

// The desktop program: single instance, the shared setup (app::setup), the windows "main" and
// "tray-menu" on the router with the WebKit transport, the tray icon, and the GTK main loop as the
// main executor. `args` are the process arguments, program path first. Returns the exit code.
int run_desktop(const std::vector<std::string>& args);

}  // namespace th::shell
