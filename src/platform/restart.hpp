#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace th::platform {

// What the helper runs once the old process has ended.
struct RestartCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program path
    // Variables put over this process's environment for the new program only, so that a value meant
    // for it alone never reaches this process's other children.
    std::map<std::string, std::string> env;
};

// Starts a detached helper (its own session, no shell, no inherited descriptors but the standard
// output and error) that waits until process `pid` has ended, at most `wait`, and then runs `cmd`.
// Returns once the helper runs; throws std::system_error when it cannot be started.
void spawn_restart_helper(pid_t pid, const RestartCommand& cmd,
                          std::chrono::milliseconds wait = std::chrono::seconds(15));

}  // namespace th::platform
