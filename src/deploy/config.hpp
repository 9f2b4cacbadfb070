#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "projects/services.hpp"

namespace th::deploy {

// The server and folder a project deploys to: its saved settings with the pin filling in an empty
// server or remote folder. Throws "NO_DEPLOY_CONFIG" when either is still empty.
DeployConfig resolve_deploy_config(const projects::Project& project);

// Refuses a remote folder that is not one absolute line or that is a system root (also when it only
// names one through "//", "." or ".."), and a local subfolder that climbs out with "..". Changes nothing.
void validate_deploy_config(const DeployConfig& config);

// `path` below the remote folder `base`: an absolute path as it stands, else joined with "." and ".."
// resolved (".." never climbs above "/"). Never fails.
std::string resolve_remote_path(std::string_view base, std::string_view path);

// The folder a deploy uploads from: the project folder or its configured subfolder. Throws
// "LOCAL_FOLDER_MISSING::<path>" when that is not a folder, "invalid local folder" when a link leads
// it out of the project folder.
std::filesystem::path deploy_local_folder(const projects::Project& project, const DeployConfig& config);

}  // namespace th::deploy
