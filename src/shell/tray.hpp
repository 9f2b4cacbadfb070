#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"

namespace th {
struct AppState;
}

namespace th::shell {

// One entry of the native tray menu; an empty id is a separator.
struct TrayMenuEntry {
    std::string id;
    std::string label;
};

// What the running desktop offers to the tray router, the tray commands and a later launch. Called on
// the main thread only. Without a host (headless) window actions do nothing.
class ShellHost {
  public:
    virtual ~ShellHost() = default;
    // Un-minimises, shows and focuses "main" when it exists; each step ignores its own failure.
    virtual void show_main_window() = 0;
    virtual void hide_tray_popup() = 0;
    virtual bool has_tray_popup() = 0;
    // Puts a new native menu on the tray icon "main-tray"; false when there is no such icon. Throws
    // AppError with the toolkit's message when the menu cannot be built or attached.
    virtual bool set_native_menu(const std::vector<TrayMenuEntry>& entries) = 0;
};

// Which host the tray commands talk to: the desktop puts itself in once its windows exist; headless
// it stays empty. Owned by the shell, created by the runtime.
class ShellHostSlot {
  public:
    void set(std::shared_ptr<ShellHost> host);
    std::shared_ptr<ShellHost> get() const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<ShellHost> host_;
};

// The tray commands (refresh and action) on the host in `slot`.
void register_commands(CommandRegistry& r, ShellHostSlot& slot);

// The language of the native menu: the setting "ui.lang" as stored, "fa" when unset or unreadable.
std::string tray_lang(AppState& st);
// The eleven entries, English only for exactly "en".
std::vector<TrayMenuEntry> tray_menu_entries(std::string_view lang);

// Carries out one tray action id ("show", "nav:<page>", "add-folder", "project:<id>", "quit").
void tray_menu_router(AppState& st, ShellHost* host, std::string_view id);
// "tray-menu-show" to the popup window only.
void emit_tray_menu_show(AppState& st);

// Where the popup opens for a right click at (px, py) physical pixels on a monitor.
struct MonitorArea {
    double scale = 1.0;                  // DPI / 96
    int32_t x = 0, y = 0, w = 0, h = 0;  // work area, physical pixels
};
struct PopupPlacement {
    uint32_t width = 0, height = 0;
    int32_t x = 0, y = 0;
};
PopupPlacement place_tray_popup(double px, double py, const MonitorArea& m);
// Truncates toward zero, saturating at the ends of the range; NaN gives 0.
int32_t saturate_i32(double v);

}  // namespace th::shell
