#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th::walk {

// One entry met by the walk. Symbolic links are reported (is_symlink) but never followed.
struct Entry {
    std::filesystem::path path;  // absolute path
    std::string rel;             // "/"-separated path relative to the root ("" for the root itself)
    int depth = 0;               // root = 0, its children = 1, ...
    bool is_dir = false;
    bool is_file = false;
    bool is_symlink = false;
};

// The gitignore-aware walker shared by the scan, the file search and the deploy planner.
struct Options {
    bool hidden = true;            // include entries whose name begins with "."
    bool git_ignore = true;        // .gitignore files of the repository (and its parents up to its root)
    bool git_exclude = true;       // .git/info/exclude
    bool git_global = false;       // the global excludes file (core.excludesFile or the XDG default)
    bool require_git = true;       // git ignore rules apply only inside a git repository
    bool dot_ignore = true;        // .ignore files
    std::optional<int> max_depth;  // deepest depth reported (root's children are depth 1)
    // Override globs, gitignore syntax, matched relative to the root: a plain glob means "only these"
    // (whitelist), a "!"-glob means "never these".
    std::vector<std::string> overrides;
    // Decides whether a folder (already not ignored) is entered; null enters every folder.
    std::function<bool(const Entry&)> enter_dir;
};

// Why a glob of the override syntax cannot be used (an unclosed "[" class, an unknown [:name:]
// class, a "\\" with nothing after it), or nothing when it can.
std::optional<std::string> glob_error(std::string_view glob);

// Visits every entry below root (not the root itself) that no ignore rule excludes, depth first.
// `visit` returns false to stop the walk. Entries that cannot be read are skipped (errors do not stop
// the walk); `on_error` (optional) hears about them.
void walk(const std::filesystem::path& root, const Options& opts,
          const std::function<bool(const Entry&)>& visit,
          const std::function<void(const std::filesystem::path&, const std::string&)>& on_error = nullptr);

}  // namespace th::walk
