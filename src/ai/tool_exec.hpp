#pragma once
// The built-in tools the assistant calls: files, searches and commands in the conversation's project
// folder or on its server, the server's logs and services, and the project's deploy.
#include <string>
#include <string_view>
#include <vector>

#include "ai/turn.hpp"
#include "projects/services.hpp"

namespace th::ai {

// The names the executor answers.
inline constexpr std::string_view kBuiltinTools[] = {"read_file",   "list_files",    "search_files",
                                                     "write_file",  "run_command",   "read_logs",
                                                     "project_services", "deploy_preview", "deploy_project"};

// Runs one built-in tool and answers its text; throws AppError with what went wrong ("unknown tool"
// for a name it does not answer). Writes an activity entry for each change it makes.
std::string run_builtin_tool(const TurnContext& ctx, const ToolCall& call);

// The conversation's remote root ("/" when it has none) with `path` below it.
std::string remote_full_path(const TurnContext& ctx, const std::string& path);

// The skill a model names: trimmed of white space, then of backquotes; an exact id first, then a
// name or else an id equal ignoring ASCII case, in list order.
const ext::SelectedSkill* find_skill(const std::vector<ext::SelectedSkill>& skills, std::string_view name);

// The text a model reads of an MCP "tools/call" result; a result marked as an error reads "ERROR: …".
std::string mcp_result_text(const Json& result);

std::string file_entry_line(const projects::FileEntry& e);
std::string search_hit_line(const projects::SearchHit& h);

}  // namespace th::ai
