#include "shell/opener.hpp"

#include <glib.h>

namespace th::shell {

bool open_url(const std::string& url) {
    const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
    GError* err = nullptr;
    // Without DO_NOT_REAP_CHILD GLib reaps the helper itself; its output goes nowhere.
    gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                                nullptr, nullptr, nullptr, &err);
    if (err) g_error_free(err);
    return ok;
}

}  // namespace th::shell
