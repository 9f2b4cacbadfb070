#pragma once
#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::ext {

// What the user decided about one skill or plugin; a missing row means the default state.
struct ExtState {
    bool enabled = true;
    std::string scope = "global";
    std::vector<std::string> project_ids;
    std::string mode;  // skills: "auto" or "always"; plugins: stored as given
    bool auto_approve = false;
    Json to_json() const;  // enabled, scope, projectIds, mode, autoApprove
    // From command arguments: enabled and scope required.
    static ExtState from_json(const Json& j);
    static ExtState default_for(const std::string& kind);
};

std::optional<ExtState> read_ext_state(SQLite::Database& db, const std::string& kind, const std::string& id);
// Never fails: no row or a database error gives the default state of the kind.
ExtState get_ext_state(AppState& st, const std::string& kind, const std::string& id);
// "bad kind" for a kind other than "skill" or "plugin"; normalises scope and a skill's mode.
void save_ext_state(AppState& st, const std::string& kind, const std::string& id, ExtState value);

// The policy files of other AI tools looked for in a project folder, in order.
const std::vector<std::string>& policy_file_candidates();
struct PolicyFile {
    std::string name;     // the candidate as listed
    std::string content;  // whole text, untrimmed
};
// Existing, readable, UTF-8, non-blank candidates under 512 KiB. A candidate that is a link is read
// only when it resolves inside the project folder.
std::vector<PolicyFile> find_policy_files(const std::filesystem::path& folder);
// False only when "rules.files.<projectId>" is exactly "false".
bool policy_files_enabled(AppState& st, const std::string& project_id);
void set_policy_files_enabled(AppState& st, const std::string& project_id, bool enabled);

}  // namespace th::ext
