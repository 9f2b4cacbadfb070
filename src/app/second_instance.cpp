/*
 * Handles a later launch in two steps: its folder is queued under an id before the launch is
 * answered, then the main loop raises the window and either emits that folder or leaves it queued.
 */
#include "app/second_instance.hpp"

#include "app/add_arg.hpp"
#include "app/runtime.hpp"
#include "core/state.hpp"
#include "shell/tray.hpp"

namespace th::app {

HandedLaunch receive_launch(PendingFolder& pending, const std::vector<std::string>& args) {
    HandedLaunch launch;
    launch.folder = parse_add_arg(args);
    if (launch.folder) launch.id = pending.admit(*launch.folder);
    return launch;
}

void on_second_instance(AppState& st, shell::ShellHost* host, PendingFolder& pending,
                        const std::function<bool()>& page_listens, const HandedLaunch& launch) {
    if (host) host->show_main_window();
    if (!launch.id) return;
    auto out = pending.release(*launch.id, page_listens && page_listens());
    if (!out) return;
    st.events.emit("cli-add-folder", out->folder);
    // Must follow the emit: it compares page counts to notice a page that started in between.
    pending.sent(out->ticket, std::move(out->folder));
}

}  // namespace th::app
