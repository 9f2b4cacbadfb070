#pragma once
// Git repositories for tests: commits at fixed dates by a fixed author, so hashes and dates are stable.
#include <filesystem>
#include <string>

#include "shell.hpp"

namespace th::test {

// Runs `git <args>` in `dir` with a fixed identity and the given date for author and committer.
inline std::string git_in(const std::filesystem::path& dir, const std::string& args,
                          const std::string& date = "2024-01-02T03:04:05+00:00",
                          const std::string& author = "Test Author") {
    std::string env = "GIT_AUTHOR_NAME=" + quote(author) + " GIT_AUTHOR_EMAIL=author@example.invalid" +
                      " GIT_COMMITTER_NAME=" + quote(author) + " GIT_COMMITTER_EMAIL=author@example.invalid" +
                      " GIT_AUTHOR_DATE=" + quote(date) + " GIT_COMMITTER_DATE=" + quote(date) +
                      " GIT_CONFIG_NOSYSTEM=1";
    return sh_ok("cd " + quote(dir.string()) + " && " + env + " git " + args);
}

}  // namespace th::test
