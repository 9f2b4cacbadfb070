#include "app/bind.hpp"
#include "core/dispatcher.hpp"

namespace th {
void bind_activity_commands(Dispatcher&) {}
}  // namespace th
