/*
 * Builds the entries of the model history and the "ai-event" payloads, ends a turn and looks up
 * its project pin. emit_ai_event joins ai_event and emit_ai_payload, and end_turn sends its last
 * event the same way before it releases the cancel entry. A failed send and a failed project
 * lookup are both swallowed, so neither stops a turn.
 */
#include "ai/turn.hpp"

#include "ai/services.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "projects/services.hpp"

namespace th::ai {

AgentMessage AgentMessage::user(std::string text) {
    AgentMessage m;
    m.kind = Kind::User;
    m.text = std::move(text);
    return m;
}

AgentMessage AgentMessage::assistant(std::string text, std::vector<ToolCall> calls) {
    AgentMessage m;
    m.kind = Kind::Assistant;
    m.text = std::move(text);
    m.tool_calls = std::move(calls);
    return m;
}

// call_id has to be the id of the call being answered, as run_tool_step passes it; tool_calls
// stays empty for this kind.
AgentMessage AgentMessage::tool_result(std::string call_id, std::string tool_name, std::string content) {
    AgentMessage m;
    m.kind = Kind::ToolResult;
    m.call_id = std::move(call_id);
    m.tool_name = std::move(tool_name);
    m.text = std::move(content);
    return m;
}

Json ai_event(const TurnContext& ctx, const std::string& kind, const std::optional<std::string>& text,
              const std::optional<Json>& data) {
    // Members in this order; the generic object would sort them.
    Json ev = Json::object();
    ev["sessionId"] = ctx.conversation.id;
    ev["kind"] = kind;
    if (text) ev["text"] = *text;
    if (data) ev["data"] = *data;
    return ev;
}

void emit_ai_payload(const TurnContext& ctx, const Json& event) {
    try {
        ctx.st.events.emit("ai-event", event);
    } catch (...) {
    }
}

void emit_ai_event(const TurnContext& ctx, const std::string& kind, const std::optional<std::string>& text,
                   const std::optional<Json>& data) {
    emit_ai_payload(ctx, ai_event(ctx, kind, text, data));
}

void end_turn(TurnContext& ctx, const std::optional<std::string>& failure) {
    if (failure)
        emit_ai_event(ctx, "error", *failure);
    else
        emit_ai_event(ctx, "done");
    ctx.ai.cancels.release(ctx.conversation.id, ctx.cancel);
}

std::string unstored_failure(const TurnContext& ctx) {
    // Tested first, so a stopped turn reports the cancel code whatever error the storing raised.
    if (ctx.cancelled()) return std::string(codes::CANCELLED);
    return current_exception_as_app_error().display();
}

std::optional<ProjectPin> chat_project_pin(const TurnContext& ctx) {
    if (!ctx.conversation.project_id) return std::nullopt;
    try {
        auto db = ctx.st.db.lock();
        auto p = projects::get_project(*db, *ctx.conversation.project_id);
        if (!p.server_id) return std::nullopt;
        // Server and path come from the project as it is now, not from the conversation, which may
        // have kept an earlier server.
        return ProjectPin{*ctx.conversation.project_id, *p.server_id, p.remote_path};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace th::ai
