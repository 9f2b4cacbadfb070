#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "ext/mcp.hpp"
#include "ext/plugin.hpp"
#include "ext/root.hpp"
#include "ext/rules.hpp"
#include "ext/state.hpp"

namespace th::ext {

struct SelectedSkill {
    std::string id, name;
    std::filesystem::path folder;
};

// One extension tool as a turn offers it: a plugin's command tool or a tool of one of the turn's MCP
// connections.
struct OfferedPluginTool {
    std::string offered_name;  // unique in the turn; the name the model calls
    std::string description;
    Json schema;
    std::string plugin_name;
    std::string tool_name;  // as the manifest or the MCP server gives it
    bool auto_approve = false;
    // A command tool: its spec and the plugin's folder.
    std::optional<ToolSpec> command;
    std::filesystem::path plugin_dir;
    // An MCP tool: the position of its connection in ExtContext::mcp.
    std::optional<std::size_t> mcp_index;
};

// What the extensions add to one chat turn. The turn fills in the last three lists.
struct ExtContext {
    std::string text;                                      // appended to the system instructions
    std::vector<SelectedSkill> skills;                     // on-demand and always-on, list order
    std::vector<std::pair<PluginRecord, ExtState>> plugins;  // selected plugins, list order
    Json summary;                                          // rules, policyFiles, skills, plugins
    // Filled by the chat turn.
    std::vector<OfferedPluginTool> tool_entries;  // command tools first
    std::vector<McpConnection> mcp;
    std::vector<std::string> warnings;
};

std::string format_rule_line(const AiRule& rule, std::size_t index);
// Rules, policy files, skills and plugin instructions that apply to the project (or to no project).
// Fails only with the database error of listing the rules. Reads files: call on the blocking pool.
ExtContext build_ext_context(ExtEnv env, const std::optional<std::string>& project_id);
// {prompt, summary, tools} for the preview.
Json ext_preview_value(ExtEnv env, const std::optional<std::string>& project_id);
// {general, project, files, filesEnabled, candidates} of the project's rules tab.
Json project_ai_rules(AppState& st, const std::string& project_id);

}  // namespace th::ext
