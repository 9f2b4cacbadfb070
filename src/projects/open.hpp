#pragma once
#include <optional>
#include <string>

namespace th {
struct AppState;
}

namespace th::projects {

// Opens a folder of the project: "terminal" in a console whose working folder it is, "code" in the
// editor, anything else in the file manager. The program is started and left alone.
void open_project(AppState& st, const std::string& project_id, const std::string& with,
                  const std::optional<std::string>& rel);

}  // namespace th::projects
