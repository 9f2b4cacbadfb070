#include "app/bind.hpp"
#include "core/dispatcher.hpp"

namespace th::app {
void bind_shell_commands(Dispatcher&) {}
}  // namespace th::app
