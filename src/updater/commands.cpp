#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/state.hpp"
#include "platform/exe.hpp"
#include "platform/restart.hpp"
#include "updater/services.hpp"

namespace th::updater {

void register_commands(CommandRegistry& r, Download& download) {
    r.quick("app_update_cancel", [&download](AppState&, const Args&) -> Json {
        download.cancel();
        return nullptr;
    });
    r.quick("app_update_restart", [](AppState& st, const Args&) -> Json {
        // I/O failures answer their own text, without the "IO: " prefix.
        try {
            platform::spawn_restart_helper(getpid(), platform::current_exe());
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
