#pragma once
#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::app {

// Everything the dashboard page shows, in one consistent read of the database.
Json dashboard_summary(AppState& st);
// Counts, the quick-access projects, the interface language and the version for the tray popup.
Json tray_summary(AppState& st);

}  // namespace th::app
