/*
 * Starts xdg-open detached and turns an AppError into false; any other exception reaches the
 * caller.
 */
#include "shell/opener.hpp"

#include "core/error.hpp"
#include "platform/opener.hpp"

namespace th::shell {

bool open_url(const std::string& url) {
    try {
        platform::start_detached("xdg-open", {url}, std::nullopt, true);
        return true;
    } catch (const AppError&) {
        return false;
    }
}

}  // namespace th::shell
