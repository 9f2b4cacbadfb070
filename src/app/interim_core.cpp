// Weak stand-ins for core services whose owners have not landed yet; their real definitions replace
// these at link time. Remove this file once core/settings, core/activity, core/ids and core/text are
// implemented on main.
#include <uuid/uuid.h>

#include "core/activity.hpp"
#include "core/ids.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace th {

__attribute__((weak)) std::optional<std::string> get_setting(SQLite::Database&, std::string_view) {
    return std::nullopt;
}
__attribute__((weak)) void set_setting(SQLite::Database&, std::string_view, std::string_view) {}
__attribute__((weak)) void log_activity(AppState&, std::string_view, std::string_view, std::string, std::string) {}
__attribute__((weak)) std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    char out[37];
    uuid_unparse_lower(u, out);
    return out;
}
__attribute__((weak)) std::string_view trim_unicode(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    return s;
}

}  // namespace th
