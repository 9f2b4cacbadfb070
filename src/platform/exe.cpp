#include "platform/exe.hpp"

namespace th::platform {

const std::filesystem::path& current_exe() {
    // Initialised on first use (run() calls this at start); a failed read is retried on the next call.
    static const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe");
    return path;
}

}  // namespace th::platform
