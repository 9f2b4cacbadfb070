/*
 * Binds handlers for app details, the pending folder, chat session deletion, quitting and updates
 * to names in a Dispatcher. Each handler takes the shared AppState and the call's arguments and
 * answers Json, with null where there is nothing to tell. Quit and restart both end in
 * request_exit.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <system_error>

#include "app/bind.hpp"
#include "app/changelog.hpp"
#include "app/setup.hpp"
#include "bridge/embedded.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "platform/exe.hpp"
#include "platform/restart.hpp"

namespace th::app {

namespace {

std::string machine_arch() {
    struct utsname u {};
    if (uname(&u) != 0) return "unknown";
    return u.machine;
}

void request_exit(AppState& st, int code) {
    // Without a callback the process ends on the spot: no destructors run and buffered output is
    // not flushed.
    if (st.request_exit)
        st.request_exit(code);
    else
        std::_Exit(code);
}

Json app_info(AppState& st, const Args&) {
    // Parsed on the first call and kept for the life of the process, since the embedded text
    // cannot change while it runs.
    static const Json releases = parse_changelog(embedded::changelog());
    Json info = Json::object();
    info["arch"] = machine_arch();
    info["dataDir"] = st.data_dir.string();
    info["os"] = "linux";
    info["portable"] = st.portable;
    info["releases"] = releases;
    info["version"] = kVersion;
    return info;
}

Json cli_take_pending(AppState& st, const Args&) {
    std::optional<std::string> v;
    {
        std::lock_guard lk(st.pending_folder.mu);
        // Swapping with an empty optional reads and clears in one step under the mutex, so a
        // folder is handed out once and a second call gets null.
        v.swap(st.pending_folder.value);
    }
    return v ? Json(*v) : Json(nullptr);
}

Json app_quit(AppState& st, const Args&) {
    request_exit(st, 0);
    return nullptr;
}

Json chat_session_delete(AppState& st, const Args& a) {
    std::string id = a.str("id");
    auto db = st.db.lock();
    SQLite::Statement q(*db, "DELETE FROM chat_sessions WHERE id=?1");
    q.bind(1, id);
    q.exec();
    return nullptr;
}

Json app_update_cancel(AppState&, const Args&) {
    update_cancel_flag().store(true);
    return nullptr;
}

Json app_update_restart(AppState& st, const Args&) {
    // I/O failures answer their own text, without the "IO: " prefix.
    try {
        // The helper is started before the exit is requested: if that throws, the error is
        // answered and this program keeps running.
        platform::spawn_restart_helper(getpid(), platform::current_exe());
    } catch (const std::filesystem::filesystem_error& e) {
        throw error_msg(e.code().message());
    } catch (const std::system_error& e) {
        throw error_msg(e.code().message());
    }
    request_exit(st, 0);
    return nullptr;
}

}  // namespace

void bind_app_commands(Dispatcher& d) {
    d.bind("app_info", app_info);
    d.bind("cli_take_pending", cli_take_pending);
    d.bind("app_quit", app_quit);
    d.bind("chat_session_delete", chat_session_delete);
    d.bind("app_update_cancel", app_update_cancel);
    d.bind("app_update_restart", app_update_restart);
}

}  // namespace th::app
