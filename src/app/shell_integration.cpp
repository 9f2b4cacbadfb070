#include "app/shell_integration.hpp"

#include "core/text.hpp"

namespace th::app {

std::string context_menu_label(std::string_view label) {
    std::string_view t = trim_unicode(label);
    // Cut after 80 code points: count UTF-8 lead bytes, never split a character.
    std::size_t count = 0, end = 0;
    for (; end < t.size(); ++end) {
        if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80 && count++ == 80) break;
    }
    std::string out(t.substr(0, end));
    return out.empty() ? "Add to TarnikHub" : out;
}

}  // namespace th::app
