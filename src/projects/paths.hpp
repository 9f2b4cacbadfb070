#pragma once
#include <filesystem>
#include <string>
#include <utility>

namespace th {
struct AppState;
}

namespace th::projects {

// The project's folder exactly as stored (not canonical). Fails with "project not found" or "DB: ...".
std::filesystem::path project_root(AppState& st, const std::string& project_id);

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

// The "/"-separated text of a path relative to the (canonical) root: "" for the root itself, the bare
// name for a file in it; a path outside the root is written whole.
std::string project_relative_path(const std::filesystem::path& root, const std::filesystem::path& p);

// True when p equals base or lies below it, compared name by name.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace th::projects
