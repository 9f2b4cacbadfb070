#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th::projects {

// How long one git run of the analysis may take; a run past it counts as one that gave nothing.
inline constexpr std::chrono::milliseconds kScanGitTimeout{120'000};

// Runs git with the arguments in the folder; its standard output (lossy UTF-8, white space trimmed at
// both ends) when it exits with status 0, otherwise nothing.
std::optional<std::string> git_stdout(const std::vector<std::string>& args, const std::filesystem::path& folder,
                                      std::chrono::milliseconds timeout = kScanGitTimeout);
// The same with a prefix from git_prefix, for several runs in one folder.
std::optional<std::string> git_stdout(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                                      const std::filesystem::path& folder, std::chrono::milliseconds timeout);

// The git object of a scan: isRepo always; branch, lastCommit, dirty, commits and remote when git
// answered. Keys in sorted order. Never fails.
Json collect_git_facts(const std::filesystem::path& folder, std::chrono::milliseconds timeout = kScanGitTimeout);

// The health warnings, in their fixed order: no_readme, no_git, env_not_ignored, secrets_found
// (with count), uncommitted (with count).
Json build_warnings(const std::filesystem::path& folder, const Json& git, const std::vector<std::string>& env_files,
                    std::uint64_t secret_count, std::chrono::milliseconds timeout = kScanGitTimeout);

}  // namespace th::projects
