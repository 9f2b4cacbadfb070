#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc.hpp"

namespace th::projects {

// Whether a git run only reads (status, log, diff, scans) or is an action the user started
// (commit, pull, push, checkout). A reading run executes nothing the repository names: no fsmonitor,
// no hooks, no external diff or textconv, no clean/smudge filter, no signature program, and it takes
// no optional locks. A user action keeps the repository's hooks, as git users expect.
enum class GitRun { Read, Action };

// The full git argv for a run in `cwd`: safety options first, then `args`. Paths are always literal
// (a file named ":(glob)*" names only itself). For a reading run the filter drivers configured for
// the repository are blanked, which costs one `git config` run; build the prefix once per folder
// with git_prefix when many runs follow.
std::vector<std::string> git_prefix(const std::filesystem::path& cwd, GitRun kind,
                                    std::chrono::milliseconds timeout);
std::vector<std::string> git_argv(const std::vector<std::string>& prefix, const std::vector<std::string>& args);

// The environment every git run of the program gets, whatever the user's or a repository's
// configuration says: no terminal prompt (nobody would answer it), and only the transports that
// addresses of repositories use here (file, git, http, https, ssh), never a transport helper such as
// ext::, which runs the command it is handed.
const std::map<std::string, std::string>& git_env();

// Whether git would reach this address over one of those transports: "<scheme>://…" with one of them,
// an absolute local path (file) or "[user@]host:path" (ssh). Refused: a transport helper
// ("<name>::…"), any other scheme, a relative path (it would be read against whatever folder the
// program runs in), text git could read as an option, and a NUL.
bool git_address_allowed(std::string_view address);

// Runs git with the prefix and the environment every git run gets.
ProcOutput run_git_with(const std::vector<std::string>& prefix, const std::filesystem::path& cwd,
                        const std::vector<std::string>& args, std::chrono::milliseconds timeout);

}  // namespace th::projects
