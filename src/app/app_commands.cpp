#include "app/bind.hpp"
#include "core/dispatcher.hpp"

namespace th::app {
void bind_app_commands(Dispatcher&) {}
}  // namespace th::app
