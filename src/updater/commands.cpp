#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "platform/exe.hpp"
#include "platform/restart.hpp"
#include "updater/services.hpp"

namespace th::updater {

namespace {

constexpr std::string_view kManifestUrl = "https://updates.tarnikhub.app/update.json";

// The setting when it holds anything besides white space, used exactly as stored; a failed read
// counts as unset.
std::string resolve_update_url(AppState& st) {
    std::optional<std::string> v;
    try {
        auto db = st.db.lock();
        v = get_setting(db.conn(), "update.url");
    } catch (...) {
        v.reset();
    }
    if (v && v->find_first_not_of(" \t\r\n\f\v") != std::string::npos) return *v;
    return std::string(kManifestUrl);
}

}  // namespace

void register_commands(CommandRegistry& r, Updater& u) {
    r.task("app_update_check", [&u](AppState& st, const Args&) -> Json {
        std::string url = resolve_update_url(st);
        return st.exec.blocking([&] { return u.check(url); });
    });
    r.quick("app_update_url", [](AppState& st, const Args&) -> Json { return resolve_update_url(st); });
    // A download may take minutes: it runs on a thread of its own.
    r.long_run("app_update_download", [&u](AppState& st, const Args&) -> Json {
        u.download([&st](const Json& p) { st.events.emit("app-update-progress", p); });
        return nullptr;
    });
    r.task("app_update_install", [&u](AppState& st, const Args&) -> Json {
        st.exec.blocking([&] { u.install(); });
        return nullptr;
    });
    r.quick("app_update_cancel", [&u](AppState&, const Args&) -> Json {
        u.cancel();
        return nullptr;
    });
    r.quick("app_update_restart", [&u](AppState& st, const Args&) -> Json {
        // I/O failures answer their own text, without the "IO: " prefix.
        try {
            platform::RestartCommand cmd = u.relaunch();
            cmd.program = platform::current_exe();
            platform::spawn_restart_helper(getpid(), cmd);
        } catch (const std::filesystem::filesystem_error& e) {
            throw error_msg(e.code().message());
        } catch (const std::system_error& e) {
            throw error_msg(e.code().message());
        }
        if (!st.exec.request_exit(0)) std::_Exit(0);
        return nullptr;
    });
}

}  // namespace th::updater
