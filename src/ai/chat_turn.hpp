#pragma once
// One turn of a conversation: chat_send's checks and its start, the turn itself (provider, history,
// extensions, MCP servers, system prompt, catalogue, agent loop, stored answer, end event), and the
// start of one plugin MCP server for a turn.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "ai/turn.hpp"

namespace th::ai {

// One MCP server a turn starts: what to run and in which folder, its label for warnings, and whose
// tools it serves.
struct McpStart {
    ext::McpServerSpec spec;
    std::filesystem::path cwd;
    std::string label;  // "<plugin name> / <server name>"
    std::size_t plugin_index = 0;
};
struct McpStartTimeout {};
// The connected server, a start that ran out of time, or the failure's text.
using McpStartResult = std::variant<ext::McpConnection, McpStartTimeout, std::string>;

// The start of one server with its arguments expanded and the plugin's variables in its environment.
McpStart plugin_mcp_start(const ext::PluginRecord& plugin, std::size_t plugin_index, const ext::McpServerSpec& server,
                          const std::optional<std::filesystem::path>& project_dir);
// Connects, hand-shakes and lists the tools within `limit`; never throws.
McpStartResult connect_plugin_mcp(const McpStart& start, std::chrono::milliseconds limit);

// Checks the message, brings the conversation up to date (title, the project's server), arms a fresh
// cancel flag and starts the turn on a thread of its own. Throws AppError: "EMPTY_MESSAGE",
// "chat not found", a database error.
void chat_send(AppState& st, Assistant& ai, const std::string& session_id, const std::string& text,
               const ChatOpts& opts);

// The turn itself; reports only through "ai-event" and the stored messages, and always ends by
// removing its own cancel entry.
void run_chat_turn(TurnContext ctx, const std::string& message);

// The first `n` characters of a text (whole characters, not bytes).
std::string first_chars(const std::string& text, std::size_t n);

}  // namespace th::ai
