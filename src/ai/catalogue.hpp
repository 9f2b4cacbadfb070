#pragma once
// The tools a chat turn offers to an HTTP model: the built-in ones, the skill tools and the tools of
// the selected plugins (their command tools and the tools of their running MCP servers), with the
// names, descriptions and input schemas the model reads, and the rule for unique offered names.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/turn.hpp"
#include "ext/services.hpp"

namespace th::ai {

// Every character that is not an ASCII letter, digit or "-" becomes one "_" (one per character, not
// per byte).
std::string sanitize_tool_name_part(std::string_view text);
inline std::string sanitize_tool_name(std::string_view text) {
    return sanitize_tool_name_part(text);
}

// The names a turn has given out; starts with the seven names an extension tool must never take.
using UsedToolNames = std::set<std::string>;
UsedToolNames initial_used_tool_names();

// "<first>__<second>" sanitised, at most 60 characters; a name already used gets "_2", "_3" … on its
// first 57 characters. The answer is added to `used`.
std::string unique_tool_name(std::string_view first, std::string_view second, UsedToolNames& used);

// list_files, read_file, search_files, write_file, run_command with the locations the conversation
// offers; nothing when it has neither a project nor a server.
std::vector<ToolDef> builtin_tool_defs(bool has_project, bool has_server);
ToolDef read_logs_tool_def();
// project_services, deploy_preview, deploy_project.
std::vector<ToolDef> deploy_tool_defs();
// use_skill, read_skill_file.
std::vector<ToolDef> skill_tool_defs();

// The turn's record of a plugin's command tool, named `unique_tool_name(plugin id, tool name)`.
ext::OfferedPluginTool command_tool_entry(const ext::PluginRecord& plugin, const ext::ExtState& state,
                                          const ext::ToolSpec& tool, UsedToolNames& used);
// The turn's record of a tool of an MCP server that started, at `mcp_index` in the turn's connections.
ext::OfferedPluginTool mcp_tool_entry(const ext::PluginRecord& plugin, const ext::ExtState& state,
                                      const std::string& server_name, const ext::McpTool& tool,
                                      std::size_t mcp_index, UsedToolNames& used);
// What the model sees of an extension tool: its description cut to 4000 bytes.
ToolDef offered_tool_def(const ext::OfferedPluginTool& tool);

// The whole list in the order the model sees it; plan mode drops the tools that need an approval
// (never an extension tool's).
struct CatalogueFacts {
    bool has_project = false, has_server = false, pinned = false, has_skills = false, plan = false;
};
std::vector<ToolDef> assemble_catalogue(const CatalogueFacts& facts, const std::vector<ext::OfferedPluginTool>& ext_tools);

}  // namespace th::ai
