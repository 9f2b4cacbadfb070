/*
 * Deletes the file named like the running program plus ".old"; `+=` extends the name, adding no
 * folder level.
 */
#include "updater/old_exe.hpp"

#include <system_error>

#include "platform/exe.hpp"

namespace th::updater {

void remove_old_exe() {
    try {
        auto old = platform::current_exe();
        old += ".old";
        std::error_code ec;
        std::filesystem::remove(old, ec);
    } catch (...) {
    }
}

}  // namespace th::updater
