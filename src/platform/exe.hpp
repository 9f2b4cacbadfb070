#pragma once
#include <filesystem>

namespace th::platform {

// The path of the running program, read once and kept: a self-update renames the running file, and the
// program must still name the path it was started from. Throws std::filesystem::filesystem_error when
// the path cannot be read.
const std::filesystem::path& current_exe();

}  // namespace th::platform
