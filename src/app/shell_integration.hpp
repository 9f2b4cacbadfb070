#pragma once
#include <string>
#include <string_view>

namespace th::app {

// The menu label the page asked for: trimmed, at most 80 characters, "Add to TarnikHub" when blank.
std::string context_menu_label(std::string_view label);

}  // namespace th::app
