#pragma once
#include <string_view>

namespace th::tools::detail {

// Throws error_msg("invalid <name>: <value>") unless the value is 1 to 256 bytes of ASCII letters,
// digits and . _ - @ : / +, not starting with "-", so it can only ever be one plain program argument.
// TODO(ssh): replace with the servers subsystem's validate_arg once it has landed.
void check_arg(std::string_view value, std::string_view name);

}  // namespace th::tools::detail
