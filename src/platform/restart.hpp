#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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
    // Descriptors of this process the new program inherits (a listening socket it keeps serving, so
    // the address is never free between the two): variable name -> descriptor. The new program finds
    // each under a descriptor number given in that variable.
    std::map<std::string, int> fds = {};
    // Texts for the new program alone (an access key): variable name -> text, at most 4,096 bytes
    // each. Each is written into a pipe whose read end the new program inherits, its number in the
    // variable: the text itself is never in an environment, which any process of the same user can
    // read in /proc for the whole life of the program.
    std::map<std::string, std::string> secrets = {};
};

// Starts a detached helper (its own session, no shell, no inherited descriptors but the standard
// output and error and the handed ones) that waits until process `pid` has ended, at most `wait`,
// and then runs `cmd`. Returns once the helper runs; throws std::system_error when it cannot be
// started.
void spawn_restart_helper(pid_t pid, const RestartCommand& cmd,
                          std::chrono::milliseconds wait = std::chrono::seconds(15));

// The restarted program's side. Both take the variable out of the environment; call them before any
// thread starts.
// The descriptor handed under `variable`, made close-on-exec; -1 when none was handed or the value
// does not name an open descriptor above the standard three.
int take_handed_fd(const char* variable);
// The text handed under `variable` (read to its end and the pipe closed); none when nothing was
// handed or the descriptor is not a pipe.
std::optional<std::string> take_handed_secret(const char* variable);

}  // namespace th::platform
