#include "app/bind.hpp"
#include "core/dispatcher.hpp"

namespace th {
void bind_settings_commands(Dispatcher&) {}
}  // namespace th
