#pragma once
#include "core/json.hpp"

namespace th {
struct AppState;
namespace servers {
class SessionCache;
}
namespace tools {
class Jobs;
}
}  // namespace th

namespace th::app {

// The subsystem state the summaries count.
struct SubsystemView {
    const servers::SessionCache& sessions;
    const tools::Jobs& jobs;
};

// Everything the dashboard page shows, in one consistent read of the database.
Json dashboard_summary(AppState& st, const SubsystemView& subs);
// Counts, the quick-access projects, the interface language and the version for the tray popup.
Json tray_summary(AppState& st, const SubsystemView& subs);

}  // namespace th::app
