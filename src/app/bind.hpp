#pragma once

namespace th {
class Dispatcher;

// Each subsystem binds its own commands into the one table; app calls them all.
void bind_activity_commands(Dispatcher& d);  // core/activity.cpp
void bind_settings_commands(Dispatcher& d);  // core/settings.cpp

namespace app {
void bind_app_commands(Dispatcher& d);      // app/app_commands.cpp
void bind_summary_commands(Dispatcher& d);  // app/summaries.cpp
void bind_shell_commands(Dispatcher& d);    // app/shell_commands.cpp
}  // namespace app

namespace projects {
void bind_registry_commands(Dispatcher& d);  // projects/commands.cpp
void bind_scan_commands(Dispatcher& d);      // projects/scan.cpp
void bind_file_commands(Dispatcher& d);      // projects/file_commands.cpp
void bind_git_commands(Dispatcher& d);       // projects/git_commands.cpp
}  // namespace projects

void bind_all_commands(Dispatcher& d);
}  // namespace th
