#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace th::platform {

// Starts a program (searched on PATH) with argv only, in a session of its own, and leaves it alone: it
// is neither watched nor killed when the application quits. A program that cannot be started throws
// error_msg("<program>: <os error>"). This is the one way to start a program that outlives its caller;
// core's runner (core/proc.hpp) is the one way to run one for its output. `silent` connects its
// standard input and output to /dev/null; extra_env is added to (and replaces in) the inherited
// environment.
void start_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::filesystem::path>& cwd = std::nullopt, bool silent = false,
                    const std::map<std::string, std::string>& extra_env = {});

// The console program: $TERMINAL when set and not empty, else x-terminal-emulator.
std::string terminal_program();

}  // namespace th::platform
