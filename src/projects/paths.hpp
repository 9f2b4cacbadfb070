#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projects/fsio.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// The project's folder exactly as stored (not canonical). Fails with "project not found" or "DB: ...".
std::filesystem::path project_root(AppState& st, const std::string& project_id);

// A folder path as it is registered: "." and ".." resolved as text, trailing separators dropped,
// links kept as written. "dir/" and "dir" are then one project.
std::string normalize_folder_path(const std::string& path);

// Refuses text that the system would read as another path: a NUL byte cuts a path short where it
// reaches the system ("..\0" would pass for a plain name, "dir\0x" names "dir"). Fails with
// ACCESS_DENIED "invalid path".
void check_path_text(std::string_view path);

// A file or folder of this machine, as the user or a file names it: check_path_text, and a full path
// ("PATH_NOT_ABSOLUTE::<path>"): a relative one would be resolved against whatever folder the
// program happens to run in, so the same text would name another folder at each start.
void check_full_path(std::string_view path);
// Whether check_full_path would let the path through.
bool is_full_path(std::string_view path);

// Whether the path is a folder. A path the program's user may not look into is refused with
// ACCESS_DENIED "<path> cannot be read: <reason>": one that cannot be examined, and a folder that
// cannot be listed or entered (it would be registered and then show nothing).
bool readable_folder(const std::string& path);

// What tells folders apart: the path with every link followed when it exists, otherwise the text
// normalised. Two spellings of one folder ("dir", "dir/", "dir/../dir", a link to it) give the same.
std::string folder_identity(const std::string& path);

// The final path of an existing file or folder with every link followed. Throws AppError Io.
std::filesystem::path canonical_path(const std::filesystem::path& p);

// How the last name of the path is treated when it is a symbolic link.
enum class LastLink {
    Follow,  // reading, writing, listing: the link's target must itself lie inside the project
    Keep,    // deleting, renaming: the operation acts on the link itself
};

// Turns a path sent by the page (relative to root; "\" counts as a separator) into an absolute path
// inside the canonical root, or throws: "project root not accessible: ...", ACCESS_DENIED "path escapes
// root", ACCESS_DENIED "<path> is outside the project folder", ACCESS_DENIED "invalid path" (a NUL
// byte), IO. No symbolic link on the way may lead outside, also not one above folders that do not
// exist yet; a dangling link is refused.
std::filesystem::path resolve_within_root(const std::filesystem::path& root, const std::string& rel,
                                          LastLink last = LastLink::Follow);

struct ResolvedPath {
    std::filesystem::path root;  // as stored
    std::filesystem::path full;  // canonical, inside the project
};
ResolvedPath resolve_project_path(AppState& st, const std::string& project_id, const std::string& rel,
                                  LastLink last = LastLink::Follow);

// The resolved path held open, so that what follows cannot be sent outside by a folder on the way
// being swapped for a link meanwhile: every name from the root down is opened with O_NOFOLLOW
// relative to the one before (the resolved path is canonical, so a link met now is such a swap and
// is refused with ACCESS_DENIED "path changed while in use"). Work is then done with *at() calls.
struct Held {
    fsio::Fd parent;   // the folder that holds the last name (the root itself for a name in it)
    std::string name;  // the last name; empty for the root
};
// `create` makes the missing folders above the last name, one mkdirat at a time.
Held hold_parent(const ResolvedPath& r, bool create = false);
// Opens the last name itself (never through a link) with `flags`.
fsio::Fd open_held(const ResolvedPath& r, int flags);
// Makes the folder and the missing ones above it inside the project.
void make_folders_held(const ResolvedPath& r);
// Removes the named entry of a held folder and, for a folder, everything below it, never following
// a link.
void remove_tree_at(int dirfd, const std::string& name);

// The "/"-separated text of a path relative to the (canonical) root: "" for the root itself, the bare
// name for a file in it; a path outside the root is written whole.
std::string project_relative_path(const std::filesystem::path& root, const std::filesystem::path& p);

// True when p equals base or lies below it, compared name by name.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace th::projects
