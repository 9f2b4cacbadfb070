#pragma once
// The question a changing tool call puts to the user before it runs: whether the turn's mode or the
// global setting waives it, the preview of what the call would change, and the wait for the answer.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/turn.hpp"
#include "core/json.hpp"

namespace th::ai {

// The plugin a call goes to, when it goes to one.
struct PluginToolRef {
    std::string name, tool;
};

// The built-in tools that change something: "write_file", "run_command", "deploy_project".
bool needs_approval(std::string_view tool_name);

// What the approval card shows: {"old"} for a file write, the deploy plan (or its error) for a deploy,
// null otherwise. Never fails.
Json approval_preview(const TurnContext& ctx, const ToolCall& call);

// How often a pending question looks at the conversation's cancel flag.
inline constexpr std::chrono::milliseconds kApprovalCancelPoll{250};

// Yes or no for one call. Mode "full", mode "edit" for a built-in file write, and the setting
// "ai_auto_approve_all" set exactly to "true" answer yes at once; otherwise the user is asked through
// an "approval" event and the wait ends with the answer, a dropped question (no) or the conversation's
// Stop (no). An answer yes is told to every page by an "answered" event ({requestId}) before the tool
// runs. Never fails.
bool approve_tool_call(const TurnContext& ctx, const ToolCall& call, const std::optional<PluginToolRef>& plugin);

}  // namespace th::ai
