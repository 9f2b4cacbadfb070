#pragma once
// The desktop transport: GTK windows "main" and "tray-menu" whose web views reach the router through
// the WebKit transport, the tray icon, and the GTK main loop as the main executor. The composition
// root builds the router on the desktop's window host and hands it to start().
#include <memory>
#include <string>

#include "bridge/router.hpp"
#include "shell/tray.hpp"

namespace th {
struct AppState;
}

namespace th::shell {

// Opens the display (X11); false when there is none.
bool open_display();

class Desktop : public bridge::WindowHost, public ShellHost {
  public:
    // After open_display(). Takes over the main executor and the exit of `st`. `trace` prints the
    // bridge's traffic on stdout for the desktop smoke test.
    static std::shared_ptr<Desktop> create(AppState& st, bool trace);

    // The web context, the transport on `router`, the windows and the tray icon. Throws.
    virtual void start(bridge::Router& router) = 0;
    // The GTK main loop until the application quits; returns the exit code.
    virtual int run() = 0;
    // A line of the smoke test's trace (nothing without `trace`).
    virtual void trace(const std::string& line) = 0;
};

}  // namespace th::shell
