#pragma once
#include <glib.h>

#include <functional>
#include <memory>

namespace th::shell {

// Runs fn on the GTK main loop: at once when called from the loop's own thread, otherwise queued (in
// call order). Never on the calling worker thread, even before the loop has started.
inline void post_to_main(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace th::shell
