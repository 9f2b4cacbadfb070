#pragma once
// What every piece of a chat turn shares: the turn's context, the model history, the offered tools,
// the "ai-event" sender and the project pin. The turn, the agent loop, the tool step, the approval
// gate, the built-in executor and the command-line turn all work on these.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/conversations.hpp"
#include "ai/providers.hpp"
#include "ai/requests.hpp"
#include "core/json.hpp"
#include "ext/services.hpp"

namespace th {
struct AppState;
}

namespace th::ai {

struct Assistant;

// The time limits of the tools a turn runs. The defaults are the product's; tests shorten them.
struct ToolLimits {
    std::chrono::milliseconds command{600'000};   // a local or remote command
    std::chrono::milliseconds mcp_call{600'000};  // one MCP "tools/call"
    std::chrono::milliseconds remote_probe{60'000};
};

// Owned by the turn for its whole run and lent to everything it calls.
struct TurnContext {
    AppState& st;
    Assistant& ai;  // limits, credential store, approvals, cancel flags
    ChatSession conversation;
    ChatOpts opts;
    std::optional<std::filesystem::path> project_dir;
    std::shared_ptr<std::atomic<bool>> cancel;
    ToolLimits tool_limits{};

    bool cancelled() const { return cancel && cancel->load(); }
};

// One entry of the model history, oldest first.
struct AgentMessage {
    enum class Kind { User, Assistant, ToolResult } kind = Kind::User;
    std::string text;                 // user and assistant text, or the tool result's content
    std::vector<ToolCall> tool_calls;  // assistant only
    std::string call_id, tool_name;   // tool result only

    static AgentMessage user(std::string text);
    static AgentMessage assistant(std::string text, std::vector<ToolCall> calls = {});
    static AgentMessage tool_result(std::string call_id, std::string tool_name, std::string content);
};

// One tool offered to the model.
struct ToolDef {
    std::string name, description;
    Json schema;
};

// {"sessionId","kind"[, "text"][, "data"]}, the payload of an "ai-event". Data null is kept as
// "data": null; no data leaves the member out.
Json ai_event(const TurnContext& ctx, const std::string& kind, const std::optional<std::string>& text = std::nullopt,
              const std::optional<Json>& data = std::nullopt);
// Sends an "ai-event" payload to every window; a failure to send is ignored.
void emit_ai_payload(const TurnContext& ctx, const Json& event);
// Both of the above.
void emit_ai_event(const TurnContext& ctx, const std::string& kind, const std::optional<std::string>& text = std::nullopt,
                   const std::optional<Json>& data = std::nullopt);

// The turn's last word: "error" with the failure, else "done" (the page leaves its busy state on
// either); then the conversation's cancel entry, if still this turn's, is released.
void end_turn(TurnContext& ctx, const std::optional<std::string>& failure);
// The failure of a turn whose answer could not be stored, from the exception being handled. A turn
// the user stopped ends as stopped: a conversation deleted while its turn runs has the turn stopped
// first, and then its answer has nowhere to go.
std::string unstored_failure(const TurnContext& ctx);

struct ProjectPin {
    std::string project_id, server_id, remote_path;
};
// The conversation's project when its record names a server; a project that cannot be read is none.
std::optional<ProjectPin> chat_project_pin(const TurnContext& ctx);

// What the agent loop lends to each tool step: everything is appended to, never replaced.
struct LoopState {
    TurnContext& ctx;
    std::vector<AgentMessage>& history;
    ext::ExtContext& ext;
    Json& steps;  // array of step records
    // This turn's catalogue. A call naming a tool that is not in it is answered as unknown and never
    // asked about or run; without a catalogue nothing is offered.
    const std::vector<ToolDef>* offered = nullptr;
};

// One tool call of a model answer: the events, the approval, the run, the step record and the
// history entry. Every failure becomes the call's result text; nothing throws.
void run_tool_step(LoopState& loop, const ToolCall& call);

// Runs a plugin's command tool offered this turn with the model's input and answers its result text
// (the "exit code: …" form for a failing program); throws AppError when it cannot run.
std::string run_plugin_command_tool(const TurnContext& ctx, const ext::OfferedPluginTool& tool, const Json& input);

// The turn of a command-line provider after the user's message is stored: sends its own events,
// stores its answer and removes the cancel entry.
void run_cli_turn(TurnContext& ctx, const AiProvider& provider, const std::vector<AgentMessage>& history,
                  const std::string& message);

}  // namespace th::ai
