#pragma once
#include <string>
#include <vector>

namespace th {
struct AppState;
}
namespace th::shell {
class ShellHost;
}

namespace th::app {

// A later launch of the program: bring the main window forward and pass on its --add folder.
void on_second_instance(AppState& st, shell::ShellHost* host, const std::vector<std::string>& args);

}  // namespace th::app
