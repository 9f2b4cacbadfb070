#pragma once
#include <functional>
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

// A later launch of the program: bring the main window forward and pass on its --add folder. The
// folder goes to the main window's page when `page_listens` says one receives events now and that page
// has taken the pending folder since it started (before that its handler may not exist yet);
// otherwise it becomes the pending folder (replacing an older one), which the page takes on opening.
void on_second_instance(AppState& st, shell::ShellHost* host, PendingFolder& pending,
                        const std::function<bool()>& page_listens, const std::vector<std::string>& args);

}  // namespace th::app
