#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// The payload of "scan-progress"; keys projectId, index, total, done, error in that order.
struct ScanProgress {
    std::string project_id;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    bool done = false;
    std::optional<std::string> error;
};

Json scan_progress_json(const ScanProgress& p);
// Sends "scan-progress" to every window; a failed send is ignored.
void emit_scan_progress(AppState& st, const ScanProgress& p);

// A copy of the text when the value is a string.
std::optional<std::string> json_string_value(const Json& v);

// The blocking work for one project: look it up, analyse its folder, store the scan (keeping the
// newest 10) and copy stacks, platform and the scan time into its row. Throws AppError.
void scan_project(AppState& st, const std::string& id);

// Scans the projects one after the other; answers how many succeeded. Never fails.
Json projects_scan(AppState& st, const std::vector<std::string>& ids);

}  // namespace th::projects
