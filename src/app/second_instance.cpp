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
    if (page_listens && page_listens())
        st.events.emit("cli-add-folder", *folder);
    else
        pending.set(std::move(folder));
}

}  // namespace th::app
