#include "app/bind.hpp"
#include "core/dispatcher.hpp"

namespace th::projects {
void bind_registry_commands(Dispatcher&) {}
}  // namespace th::projects
