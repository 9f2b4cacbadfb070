#include "core/state.hpp"
#include "shell/tray.hpp"

namespace th::shell {

void register_commands(CommandRegistry& r, ShellHostSlot& slot) {
    r.quick("tray_refresh", [&slot](AppState& st, const Args&) -> Json {
        auto host = slot.get();
        // Headless there is no icon; the popup page is the only tray there is.
        if (!host || host->has_tray_popup()) {
            emit_tray_menu_show(st);
            return nullptr;
        }
        host->set_native_menu(tray_menu_entries(tray_lang(st)));
        return nullptr;
    });
    r.quick("tray_action", [&slot](AppState& st, const Args& a) -> Json {
        const std::string id = a.str("id");
        tray_menu_router(st, slot.get().get(), id);
        return nullptr;
    });
}

}  // namespace th::shell
