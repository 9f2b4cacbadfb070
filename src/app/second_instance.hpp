#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace th {
struct AppState;
}
namespace th::shell {
class ShellHost;
}

namespace th::app {

class PendingFolder;

// What became of a later launch's --add folder, decided where the launch is received, before it is
// answered.
struct HandedLaunch {
    std::optional<std::string> folder;  // its --add folder, when it had one
    std::optional<std::uint64_t> id;    // the folder waits in the pending list under this id
    bool refused() const { return folder && !id; }  // too many folders wait already
};

// Receives a later launch: its --add folder joins the folders waiting for the page, behind the older
// ones, unless too many wait already. Runs where the launch is read, so the launch can be told.
HandedLaunch receive_launch(PendingFolder& pending, const std::vector<std::string>& args);

// A later launch of the program, on the main loop after `receive_launch`: bring the main window
// forward and pass on its folder. The folder goes to the main window's page as an event when
// `page_listens` says one receives events now, that page has taken what waited since it started
// (before that its handler may not exist yet) and no older folder waits; otherwise it waits in the
// pending list, which the page takes on opening.
void on_second_instance(AppState& st, shell::ShellHost* host, PendingFolder& pending,
                        const std::function<bool()>& page_listens, const HandedLaunch& launch);

}  // namespace th::app
