/*
 * Resolves a path inside a project and starts a detached program on it. The path goes through
 * resolve_project_path first, so one that leads outside the project throws before anything is
 * started.
 */
#include "projects/open.hpp"

#include "platform/opener.hpp"
#include "projects/paths.hpp"

namespace th::projects {

namespace fs = std::filesystem;

void open_project(AppState& st, const std::string& project_id, const std::string& with,
                  const std::optional<std::string>& rel) {
    // Without a relative path, "." resolves to the project root itself.
    auto r = resolve_project_path(st, project_id, rel.value_or("."));
    const std::string target = r.full.string();
    if (with == "terminal") {
        // A console cannot start inside a file: it opens in the file's folder.
        std::error_code ec;
        fs::path cwd = fs::is_directory(r.full, ec) ? r.full : r.full.parent_path();
        platform::start_detached(platform::terminal_program(), {}, cwd);
    }
    else if (with == "code")
        platform::start_detached("code", {target});
    else
        platform::start_detached("xdg-open", {target});
}

}  // namespace th::projects
