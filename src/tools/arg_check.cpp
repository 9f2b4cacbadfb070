/*
 * Folds the tests for length, first character and byte set into one flag, so every refused value
 * raises the same error.
 */
#include "tools/arg_check.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace th::tools::detail {

void check_arg(std::string_view value, std::string_view name) {
    // Spelled-out ranges keep the result independent of the locale, unlike isalnum.
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-@:/+").find(c) != std::string_view::npos;
    };
    bool ok = !value.empty() && value.size() <= 256 && value.front() != '-';
    for (char c : value) ok = ok && allowed(c);
    if (!ok) throw error_msg(fmt::format("invalid {}: {}", name, value));
}

}  // namespace th::tools::detail
