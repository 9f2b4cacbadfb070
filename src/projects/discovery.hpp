#pragma once
#include <SQLiteCpp/Database.h>

#include <array>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "projects/stack.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// Folder names that the discovery walk, the scan walk and the project file walk never enter
// (compared with the whole name, exactly and with letter case).
inline constexpr std::array<std::string_view, 30> SKIP_DIRS{
    "node_modules", ".git",     "target",      "dist",        "build",    ".next",     ".nuxt",    "out",
    "vendor",       ".dart_tool", ".gradle",   ".idea",       ".vscode",  "Pods",      "DerivedData",
    "__pycache__",  ".venv",    "venv",        "env",         ".cache",   "coverage",  "bin",      "obj",
    ".svelte-kit",  ".turbo",   ".expo",       ".angular",    ".terraform", "$RECYCLE.BIN",
    "System Volume Information",
};

bool is_skip_dir(std::string_view name);

// One project folder found by discovery. JSON keys: name, path, stacks, platform, markers, alreadyAdded.
struct DiscoveredProject {
    std::string name;
    std::string path;
    std::vector<std::string> stacks;
    std::string platform;
    std::vector<std::string> markers;
    bool already_added = false;
};

Json discovered_to_json(const DiscoveredProject& d);
// All six keys required, other keys ignored; throws InvalidArgs-style std::exception text on a bad record.
DiscoveredProject discovered_from_json(const Json& j);

// The display name of a folder path text: its last component, or the whole text when it has none
// (a root, a path ending in "..").
std::string folder_display_name(std::string_view path_text);

// The registered project folders, to tell whether a folder is registered under any spelling: the
// stored texts are read under the caller's database lock, and where they lead is looked up outside it.
class KnownFolders {
  public:
    // The path texts of every project. Throws AppError Db.
    static std::vector<std::string> stored_paths(SQLite::Database& db);
    explicit KnownFolders(const std::vector<std::string>& stored);
    // The stored path of the project that has this folder: the same text, or the same folder reached
    // by another spelling or through a link.
    std::optional<std::string> find(const std::string& path) const;
    void add(const std::string& path);

  private:
    struct Entry {
        std::string text, identity;
    };
    std::vector<Entry> entries_;
};

// Depth limit from the optional argument: missing means 4, then clamped to 1..8.
int discovery_depth(std::optional<int64_t> depth);

using FoundProject = std::pair<std::string, StackInfo>;  // folder path text, what it holds

// Walks `dir` (reported as `path_text`) at `level`: a project folder is recorded and not entered;
// hidden, SKIP_DIRS and linked folders below it are never entered.
void discover_walk(const std::filesystem::path& dir, const std::string& path_text, int level, int limit,
                   std::vector<FoundProject>& found);

// The blocking work of projects_discover: each chosen folder in order, each project folder once.
std::vector<DiscoveredProject> discover_projects(AppState& st, const std::vector<std::string>& folders, int limit);

}  // namespace th::projects
