#pragma once
#include <string>

namespace th::shell {

// Hands an address to the system's handler (xdg-open) as a single argument, never through a shell,
// with its output going nowhere. Returns false when the handler could not be started.
bool open_url(const std::string& url);

}  // namespace th::shell
