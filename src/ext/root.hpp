#pragma once
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::ext {

namespace fs = std::filesystem;

// `3rdparty` beside the program when that folder can be written (it is created then), else
// `3rdparty` in the data folder. Never fails.
fs::path default_ext_root(const AppState& st);

// Creates `skills` and `plugins` in the root and writes README.txt when it is missing. Failures are
// ignored; an existing README.txt is left as it is.
void ensure_ext_root(const fs::path& root);

// The extensions folder: owned by the ext subsystem, created by the runtime, set at setup and
// replaced when the user moves it. The lock is held only to copy or replace the path.
class ExtensionsRoot {
  public:
    std::optional<fs::path> get() const;
    void set(fs::path root);
    // The root; before setup stored one, the default root (prepared and stored).
    fs::path resolve(const AppState& st);

  private:
    mutable std::shared_mutex mu_;
    std::optional<fs::path> root_;
};

// What the extensions read: the application state and the extensions folder.
struct ExtEnv {
    AppState& st;
    ExtensionsRoot& root;
    fs::path skills_dir() const;
    fs::path plugins_dir() const;
};

// The text written to README.txt of a new extensions folder (CR LF lines).
extern const char* const kExtReadme;

// Refuses (ACCESS_DENIED "invalid extension id") an empty id, one starting with '.', or one holding
// '/', '\' or ':'; so an accepted id is always one plain folder name.
void check_ext_id(const std::string& id);

// Files and folders below `root`, down to depth_limit + 1 levels, each folder before its contents.
// Links, FIFOs, sockets and devices are passed over, and so are the heavy folders (.git, .venv,
// target, __pycache__, node_modules); unreadable folders and entries too.
std::vector<fs::path> walk_folder(const fs::path& root, int depth_limit);

// Copies folders and regular files (overwriting), skipping links, special files and ".git" entries.
// The first failure throws AppError Io; what was copied stays.
void copy_dir(const fs::path& source, const fs::path& target);

// Puts a copy of source at target: refuses ("source folder overlaps the target", nothing deleted)
// when the source is, contains or lies in the target; copies into a dot-named temporary sibling and
// renames it into place, so a failed copy leaves the old target whole.
void replace_dir(const fs::path& source, const fs::path& target);

// Renames `ready` to `target`, whatever stood there going aside first and away once the new one is in
// place; on failure the old target is back and `ready` is gone.
void move_into_place(const fs::path& ready, const fs::path& target);

// Creates the folder with its parents; AppError Io on failure.
void ensure_dir(const fs::path& folder);

// SKILL.md, skill.md or Skill.md of the folder (the first that is a file), or none.
std::optional<fs::path> find_skill_file(const fs::path& folder);

// Reads a whole file that must be UTF-8 text of at most max_bytes; AppError Io otherwise.
std::string read_utf8_file(const fs::path& file, std::uintmax_t max_bytes = 16u << 20);

// A path or address as typed: surrounding white space, then leading and trailing '"', removed.
std::string trim_quotes(std::string_view s);

// Changes the extensions folder, optionally moving skills, plugins and marketplace clones into it.
// Answers {"root", "skipped"}.
Json set_ext_root(ExtEnv env, const std::string& path, bool move_files);

// Deletes an installed skill or plugin folder and its state row.
void remove_extension(ExtEnv env, const std::string& kind, const std::string& id);

}  // namespace th::ext
