#pragma once
#include <string_view>

namespace th::servers {

// Throws error_msg "invalid <what>" for an empty value or one holding a NUL or a line break: a value
// that goes into a remote command line as one argument.
void ensure_one_line(std::string_view value, std::string_view what);

}  // namespace th::servers
