#pragma once
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "projects/deploy_config.hpp"

namespace th::projects {

struct DiscoveredProject;  // projects/discovery.hpp

// One registered project folder: a row of the projects table. The JSON form has these 17 fields as
// camelCase keys in this order.
struct Project {
    std::string id;
    std::string name;
    std::string path;
    std::vector<std::string> stacks;
    std::string platform = "unknown";
    std::vector<std::string> tags;
    bool favorite = false;
    std::string color;
    std::string notes;
    std::optional<DeployConfig> deploy;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_scan_at;
    std::optional<std::string> server_id;
    std::string remote_path;
    std::vector<std::string> remote_extra;
    std::string category;
};

// The record form: 17 keys in declared order; deploy, lastScanAt and serverId null when absent.
Json project_to_json(const Project& p);
// Reads the `project` argument of project_update. Required: id, name, path, stacks, platform, tags,
// favorite, color, notes, createdAt, updatedAt; optional: deploy, lastScanAt, serverId; defaulted:
// remotePath, category, remoteExtra. Throws std::runtime_error with the reader's message.
Project project_from_json(const Json& j);

// All store functions work on the connection the caller has locked and take no lock themselves.
// Failures are AppError: "project not found", or Db.

// Maps the current row of a "SELECT * FROM projects" statement by column name.
Project project_from_row(SQLite::Statement& row);
Project get_project(SQLite::Database& db, const std::string& id);
// Favourites first, then by name without ASCII case.
std::vector<Project> list_projects(SQLite::Database& db);
// Registers a folder with a new id, its category from the path and the item's stacks and platform.
Project insert_project(SQLite::Database& db, const DiscoveredProject& item);
// Saves the editable fields, bringing pin and deploy configuration into step; updatedAt becomes now.
Project update_project(SQLite::Database& db, const Project& project);
// Pins to a server folder, or unpins when server_id is absent or empty.
Project pin_project(SQLite::Database& db, const std::string& project_id, const std::optional<std::string>& server_id,
                    const std::string& remote_path);

}  // namespace th::projects
