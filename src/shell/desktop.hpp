#pragma once
#include <string>
#include <vector>

namespace th::shell {

// The desktop program. A later launch hands its arguments and working folder to the running one and
// returns 0 at once; otherwise: the shared setup (app::setup), the windows "main" and "tray-menu" on
// the router with the WebKit transport, the tray icon, and the GTK main loop as the main executor until
// the application quits. `args` are the process arguments, program path first; `--test-hooks` prints
// the bridge's traffic on stdout for the desktop smoke test. Returns the exit code.
int run_desktop(const std::vector<std::string>& args);

}  // namespace th::shell
