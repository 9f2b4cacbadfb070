#include "app/second_instance.hpp"

#include "app/add_arg.hpp"
#include "app/runtime.hpp"
#include "core/state.hpp"
#include "shell/tray.hpp"

namespace th::app {

void on_second_instance(AppState& st, shell::ShellHost* host, PendingFolder& pending,
                        const std::function<bool()>& page_listens, const std::vector<std::string>& args) {
    if (host) host->show_main_window();
    auto folder = parse_add_arg(args);
    if (!folder) return;
    const auto ticket = pending.hand_over(*folder, page_listens && page_listens());
    if (!ticket) return;
    st.events.emit("cli-add-folder", *folder);
    pending.sent(*ticket, std::move(*folder));
}

}  // namespace th::app
