#pragma once
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::ext {

struct AiRule {
    std::string id, title, content;
    bool enabled = true;
    std::string scope = "global";
    std::vector<std::string> project_ids;
    int64_t priority = 0;
    std::string created_at, updated_at;
    bool builtin() const { return id.rfind("builtin-", 0) == 0; }
    Json to_json() const;  // id, title, content, enabled, scope, projectIds, priority, createdAt, updatedAt, builtin
    // From command arguments: title, content, enabled, scope required; the rest defaulted.
    static AiRule from_json(const Json& j);
};

// Priority descending, then created_at. Under the caller's lock; AppError Db.
std::vector<AiRule> list_ai_rules(SQLite::Database& db);

// The scope test of rules and extension states: disabled never; scope other than "projects" always;
// "projects" only for a listed project.
bool scope_applies(bool enabled, const std::string& scope, const std::vector<std::string>& project_ids,
                   const std::optional<std::string>& project_id);
// A "projects" rule listing the project, enabled or not.
bool rule_applies_to_project(const AiRule& rule, const std::string& project_id);

Json ai_rules_to_json(const std::vector<AiRule>& rules);

// Saves (inserting or updating) and answers the rule as re-read; "RULE_EMPTY" for blank content.
AiRule save_ai_rule(AppState& st, AiRule rule);
void delete_ai_rule(AppState& st, const std::string& id);

}  // namespace th::ext
