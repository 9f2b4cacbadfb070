#pragma once
#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "projects/store.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// One suggested command line for the project folder. JSON keys (sorted): command, group, label.
struct QuickTask {
    std::string label;
    std::string command;
    std::string group;
};

Json quick_task_to_json(const QuickTask& t);
void push_task(std::vector<QuickTask>& tasks, std::string label, std::string command, std::string group);

// The quick actions suggested by the marker files directly in the folder. Never fails.
std::vector<QuickTask> detect_tasks(const std::filesystem::path& dir);

// The parsed data of the project's newest stored scan; nothing when there is none or it does not parse.
// Under the caller's lock; throws AppError Db.
std::optional<Json> latest_scan_data(SQLite::Database& db, const std::string& project_id);

// The project's JSON form as a value: the same 17 keys, written in sorted order.
Json project_to_value(const Project& p);

// The body of project_get: {exists, project, scan, tasks}.
Json project_details(AppState& st, const std::string& id);

}  // namespace th::projects
