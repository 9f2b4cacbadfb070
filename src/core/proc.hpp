#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace th {

struct ProcOutput {
    std::string out;          // standard output, lossy UTF-8
    std::string err;          // standard error, lossy UTF-8
    std::optional<int> code;  // exit code; empty when a signal ended the program
};

// Runs a program (searched on PATH when not a path) with argv, no shell, stdin from /dev/null, in its
// own process group; reads both pipes to their end. On time-out the whole group is killed and it
// throws error_msg("<program>: timed out"); a program that cannot start throws
// error_msg("<program>: <os error>"). A non-zero exit is no error. Blocking: call it from a task or
// the blocking pool, never from the main executor.
// `poll` is how often a child that closed both its pipes is checked for having ended.
ProcOutput run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            std::chrono::milliseconds timeout,
                            const std::map<std::string, std::string>& extra_env = {},
                            std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// The command-interpreter line: argv for `/bin/sh -c <line>`.
std::vector<std::string> shell_command(const std::string& line);

}  // namespace th
