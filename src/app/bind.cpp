/*
 * Passes one Dispatcher through each subsystem's bind function in turn; the table is complete only
 * once the last has returned.
 */
#include "app/bind.hpp"

namespace th {
void bind_all_commands(Dispatcher& d) {
    bind_activity_commands(d);
    bind_settings_commands(d);
    app::bind_app_commands(d);
    app::bind_summary_commands(d);
    app::bind_shell_commands(d);
    projects::bind_registry_commands(d);
    projects::bind_scan_commands(d);
    projects::bind_file_commands(d);
    projects::bind_git_commands(d);
}
}  // namespace th
