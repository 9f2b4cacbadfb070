#pragma once
// The --add folder of the command line. The parser belongs to start-up (app/add_arg.hpp); until it is
// on main a plain reading of the same rule stands in.
#include <optional>
#include <string>
#include <vector>

#if __has_include("app/add_arg.hpp")
#include "app/add_arg.hpp"
namespace th::app {
inline std::optional<std::string> add_folder_of(const std::vector<std::string>& args) { return parse_add_arg(args); }
}  // namespace th::app
#else
namespace th::app {
inline std::optional<std::string> add_folder_of(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--add") continue;
        if (i + 1 >= args.size()) return std::nullopt;
        std::string v = args[i + 1];
        auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (!v.empty() && blank(v.front())) v.erase(0, 1);
        while (!v.empty() && blank(v.back())) v.pop_back();
        while (!v.empty() && v.front() == '"') v.erase(0, 1);
        while (!v.empty() && v.back() == '"') v.pop_back();
        if (v.empty()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}
}  // namespace th::app
#endif
