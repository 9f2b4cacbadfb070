#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

inline constexpr std::chrono::milliseconds kGitTimeout{120'000};

enum class GitRun;

// Runs git in cwd and gives its standard output; a non-zero exit fails with
// "git <first argument>: <standard error, trimmed>".
std::string run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args, GitRun kind);
// The same with a prefix from git_prefix, for several runs in one folder.
std::string run_git(const std::vector<std::string>& prefix, const std::filesystem::path& cwd,
                    const std::vector<std::string>& args);

// Refuses ("invalid path") a value git could read as an option: a leading "-" or a NUL.
void check_git_path(const std::string& value);

Json git_status(AppState& st, const std::string& project_id);
Json git_log(AppState& st, const std::string& project_id, uint64_t limit);
Json git_branches(AppState& st, const std::string& project_id);
std::string git_diff(AppState& st, const std::string& project_id, const std::string& path, bool staged);
std::string git_commit(AppState& st, const std::string& project_id, const std::string& message,
                       const std::vector<std::string>& paths);
std::string git_op(AppState& st, const std::string& project_id, const std::string& op, const std::optional<std::string>& arg);

// Parses "git status --porcelain=v1 -b" output into ahead, behind and the change entries.
struct StatusParse {
    int32_t ahead = 0, behind = 0;
    Json files = Json::array();
};
StatusParse parse_status(std::string_view out);

}  // namespace th::projects
