#include "app/add_arg.hpp"

#include <string_view>

#include "core/text.hpp"

namespace th::app {

std::optional<std::string> parse_add_arg(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--add") continue;
        if (i + 1 >= args.size()) return std::nullopt;
        std::string_view v = trim_unicode(args[i + 1]);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty()) return std::nullopt;
        return std::string(v);
    }
    return std::nullopt;
}

bool first_arg_is(const std::vector<std::string>& args, const char* mode) {
    return args.size() >= 2 && args[1] == mode;
}

}  // namespace th::app
