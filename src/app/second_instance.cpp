#include "app/second_instance.hpp"

#include "app/add_arg.hpp"
#include "core/state.hpp"
#include "shell/tray.hpp"

namespace th::app {

void on_second_instance(AppState& st, shell::ShellHost* host, const std::vector<std::string>& args) {
    if (host) host->show_main_window();
    if (auto folder = parse_add_arg(args)) st.events.emit("cli-add-folder", *folder);
}

}  // namespace th::app
