#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th {

// Where and how a project is deployed. Texts are kept exactly as received; the deploy subsystem
// checks them when it plans.
struct DeployConfig {
    std::string server_id;
    std::string remote_path;
    std::string local_subdir;
    std::vector<std::string> excludes;
    std::vector<std::string> pre_local;
    std::vector<std::string> post_remote;
    bool delete_extra = false;

    bool operator==(const DeployConfig&) const = default;
};

// The record with its keys in declared order (the text form and the `deploy` member of a project's
// text form).
Json deploy_config_to_json(const DeployConfig& c);
// The compact text stored in the projects table's deploy column.
std::string serialize_deploy_config(const DeployConfig& c);

// Reads the text form strictly: one JSON object, both serverId and remotePath present, no key twice,
// no null, every value of its field's type, nothing but white space after it; unknown keys are
// skipped. Throws AppError Json with the reader's message.
DeployConfig deserialize_deploy_config(std::string_view text);
// The same rules for a record that arrives inside a JSON value (a command argument). Throws
// std::invalid_argument carrying the reader's message, for the invalid-args text.
DeployConfig deploy_config_from_value(const Json& value);
// The deploy column: NULL and unreadable text both mean no configuration.
std::optional<DeployConfig> deploy_config_from_column(const std::optional<std::string>& text);

// The `deploy` entry of a project's JSON value: its keys in byte order, or null.
Json deploy_config_to_value(const std::optional<DeployConfig>& c);

}  // namespace th
