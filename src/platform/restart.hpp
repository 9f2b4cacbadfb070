#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace th::platform {

// Starts a detached helper (its own session, no shell, no inherited descriptors but the standard
// output and error) that waits until process `pid` has ended, at most `wait`, and then runs `program`
// with no arguments. Returns once the helper runs; throws std::system_error when it cannot be started.
void spawn_restart_helper(pid_t pid, const std::filesystem::path& program,
                          std::chrono::milliseconds wait = std::chrono::seconds(15));

}  // namespace th::platform
