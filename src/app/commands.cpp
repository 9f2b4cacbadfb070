/*
 * Registers the page's commands for activity, settings, app details, folder integration, quitting
 * and summaries in a CommandRegistry. Handlers that need only AppState are plain functions, while
 * those that reach the pending folder, sessions or jobs are lambdas holding a reference to
 * Subsystems. Database handlers hold the lock just around their query or write and shape the
 * answer after it is released.
 */
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

#include "app/changelog.hpp"
#include "app/runtime.hpp"
#include "app/shell_integration.hpp"
#include "app/summaries.hpp"
#include "bridge/embedded.hpp"
#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/product.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/exe.hpp"

namespace th::app {

namespace {

std::string machine_arch() {
    struct utsname u {};
    if (uname(&u) != 0) return "unknown";
    return u.machine;
}

// Rethrows a failure to find the executable as an AppError with the same text, so the shell
// integration commands report it as an I/O error.
std::string exe_path() {
    try {
        return platform::current_exe().string();
    } catch (const std::exception& e) {
        throw AppError::io(e.what());
    }
}

Json app_info(AppState& st, const Args&) {
    static const Json releases = parse_changelog(embedded::changelog());
    Json info = Json::object();
    info["arch"] = machine_arch();
    info["dataDir"] = st.data_dir.string();
    info["os"] = "linux";
    info["portable"] = st.portable;
    info["releases"] = releases;
    info["version"] = product::kVersion;
    return info;
}

Json activity_list(AppState& st, const Args& a) {
    auto limit = a.opt_integer("limit");
    auto category = a.opt_str("category");
    // A given limit is forced into 1 to kActivityKeep, so 0 or -5 lists one entry; a missing limit
    // takes the default instead.
    int64_t n = limit ? std::clamp<int64_t>(*limit, 1, kActivityKeep) : kActivityDefaultList;
    std::vector<ActivityEntry> entries;
    {
        auto db = st.db.lock();
        entries = query_activity(db.conn(), n, category);
    }
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return out;
}

Json settings_all(AppState& st, const Args&) {
    std::map<std::string, std::string> rows;  // byte order of the keys
    {
        auto db = st.db.lock();
        rows = all_settings(db.conn());
    }
    Json out = Json::object();
    for (auto& [k, v] : rows) out[k] = std::move(v);
    return out;
}

Json setting_set(AppState& st, const Args& a) {
    std::string key = a.str("key");
    std::string value = a.str("value");
    // Checked before the lock is taken, so a rejected key never reaches the database.
    if (!valid_setting_key(key)) throw error_msg("invalid key");
    {
        auto db = st.db.lock();
        set_setting(db.conn(), key, value);
    }
    // Logged after set_setting has returned and the lock is released, so a write that throws
    // leaves no entry claiming the change.
    if (key == "ai_auto_approve_all") log_activity(st, "warning", "security", "AI auto-approve set to " + value);
    return nullptr;
}

Json shell_integration_set(AppState& st, const Args& a) {
    const bool enabled = a.boolean("enabled");
    const std::string label = context_menu_label(a.str("label"));
    const std::string exe = exe_path();
    // Refused before the entry file is touched. The check applies to disabling as well, so such a
    // path blocks removal too.
    if (exe.find('"') != std::string::npos) throw error_msg("invalid executable path");
    const auto file = platform::folder_entry_path();
    if (enabled)
        platform::write_folder_entry(file, label, exe);
    else
        platform::remove_folder_entry(file);
    log_activity(st, "info", "system", enabled ? "Explorer context menu enabled" : "Explorer context menu removed");
    return nullptr;
}

}  // namespace

// The lambdas keep a reference to `s`, so the Subsystems must outlive every call made through the
// registry.
void register_commands(CommandRegistry& r, Subsystems& s) {
    r.quick("activity_list", activity_list);
    r.quick("activity_clear", [](AppState& st, const Args&) -> Json {
        auto db = st.db.lock();
        db->exec("DELETE FROM activity");
        return nullptr;
    });
    r.quick("settings_all", settings_all);
    r.quick("setting_set", setting_set);
    r.quick("app_info", app_info);
    r.quick("cli_take_pending", [&s](AppState&, const Args&) -> Json {
        // Taking removes the folder from pending, so the page must use the answer: asking again
        // does not bring the same one back.
        auto v = s.pending.take();
        return v ? Json(*v) : Json(nullptr);
    });
    r.quick("shell_integration_status", [](AppState&, const Args&) -> Json {
        return platform::folder_entry_runs(platform::folder_entry_path(), exe_path());
    });
    r.quick("shell_integration_set", shell_integration_set);
    r.quick("app_quit", [](AppState& st, const Args&) -> Json {
        // When the executor does not accept the request, the process ends at once without running
        // destructors; the null answer is returned only when it was accepted.
        if (!st.exec.request_exit(0)) std::_Exit(0);
        return nullptr;
    });
    r.task("dashboard", [&s](AppState& st, const Args&) -> Json {
        // Sessions and jobs are passed along beside AppState, since the summary draws on live
        // subsystems as well as stored state.
        return dashboard_summary(st, {s.sessions, s.jobs});
    });
    r.task("tray_summary", [&s](AppState& st, const Args&) -> Json {
        return tray_summary(st, {s.sessions, s.jobs});
    });
}

}  // namespace th::app
