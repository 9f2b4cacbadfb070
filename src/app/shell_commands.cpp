/*
 * Binds the commands for the file manager's context menu entry and for the tray. The entry's
 * status and its writing both use the path of the running executable. Tray commands ask for the
 * shell host on each call, and a refresh goes to the popup page as an event or to the native menu,
 * depending on that host.
 */
#include "app/shell_commands.hpp"

#include "app/bind.hpp"
#include "app/tray.hpp"
#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/exe.hpp"

namespace th::app {

std::string context_menu_label(std::string_view label) {
    std::string_view t = trim_unicode(label);
    // Cut after 80 code points: count UTF-8 lead bytes, never split a character.
    std::size_t count = 0, end = 0;
    for (; end < t.size(); ++end) {
        // Continuation bytes (10xxxxxx) are skipped by the count, and the 81st lead byte stops the
        // loop. With 100 two-byte characters, `end` stops at 160, just after the 80th.
        if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80 && count++ == 80) break;
    }
    std::string out(t.substr(0, end));
    return out.empty() ? "Add to TarnikHub" : out;
}

namespace {

std::string exe_path() {
    try {
        return platform::current_exe().string();
    } catch (const std::exception& e) {
        throw AppError::io(e.what());
    }
}

Json shell_integration_status(AppState&, const Args&) {
    std::string exe = exe_path();
    return platform::folder_entry_runs(platform::folder_entry_path(), exe);
}

Json shell_integration_set(AppState& st, const Args& a) {
    const bool enabled = a.boolean("enabled");
    const std::string label = context_menu_label(a.str("label"));
    const std::string exe = exe_path();
    // Checked before the entry file is touched, for removal as well as for writing.
    if (exe.find('"') != std::string::npos) throw error_msg("invalid executable path");
    const auto file = platform::folder_entry_path();
    if (enabled)
        platform::write_folder_entry(file, label, exe);
    else
        platform::remove_folder_entry(file);
    // Reached only when the change did not throw, so a failed one leaves no activity entry.
    log_activity(st, "info", "system",
                 enabled ? "Explorer context menu enabled" : "Explorer context menu removed");
    return nullptr;
}

Json tray_refresh(AppState& st, const Args&) {
    auto host = shell_host();
    // Headless there is no icon; the popup page is the only tray there is.
    if (!host || host->has_tray_popup()) {
        emit_tray_menu_show(st);
        return nullptr;
    }
    host->set_native_menu(tray_menu_entries(tray_lang(st)));
    return nullptr;
}

Json tray_action(AppState& st, const Args& a) {
    const std::string id = a.str("id");
    // The host pointer is null when there is no shell host, as in a headless run.
    tray_menu_router(st, shell_host().get(), id);
    return nullptr;
}

}  // namespace

void bind_shell_commands(Dispatcher& d) {
    d.bind("shell_integration_status", shell_integration_status);
    d.bind("shell_integration_set", shell_integration_set);
    d.bind("tray_refresh", tray_refresh);
    d.bind("tray_action", tray_action);
}

}  // namespace th::app
