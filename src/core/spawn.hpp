#pragma once
// The one spawn path of core's process starters (the runner and the child process).
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace th {

// This process's environment with `extra` set (replacing variables of the same names) and the
// variables named in `unset` left out, as "NAME=value" texts.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra,
                                    const std::vector<std::string>& unset = {});

// Pointers into `v` for an exec call, ending with a null pointer; valid while `v` is unchanged.
std::vector<char*> c_strings(std::vector<std::string>& v);

// Starts program (searched on PATH when it is a bare name) with argv only, in a new process group,
// signals reset, nothing above fd 2 inherited. stdin_fd -1 means /dev/null. The given descriptors
// are dup'ed onto 0, 1 and 2 in the child; the caller closes its copies. A start failure throws
// error_msg("<program>: <os error>"). Variables named in unset_env are left out of the child's
// environment.
pid_t spawn_in_group(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::filesystem::path>& cwd,
                     const std::map<std::string, std::string>& extra_env, int stdin_fd, int stdout_fd,
                     int stderr_fd, const std::vector<std::string>& unset_env = {});

}  // namespace th
