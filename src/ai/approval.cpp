#include "ai/approval.hpp"

#include <future>

#include "ai/services.hpp"
#include "ai/tool_exec.hpp"
#include "core/ids.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "deploy/services.hpp"
#include "projects/services.hpp"

namespace th::ai {

bool needs_approval(std::string_view tool_name) {
    return tool_name == "write_file" || tool_name == "run_command" || tool_name == "deploy_project";
}

namespace {

std::string text_member(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file's current text, or "" whenever it cannot be read. A call that names no location writes to
// the project, so the question shows the project's file.
std::string old_text(const TurnContext& ctx, const ToolCall& call) {
    const bool named = call.input.is_object() && call.input.contains("location") && call.input["location"].is_string();
    const std::string location = named ? text_member(call.input, "location") : "local";
    const std::string path = text_member(call.input, "path");
    try {
        if (location == "remote") {
            if (!ctx.conversation.server_id || !ctx.ai.sessions) return {};
            auto s = ctx.ai.sessions->get_or_connect(ctx.st, *ctx.conversation.server_id);
            return lossy_utf8(servers::read_remote_file(s, remote_full_path(ctx, path), servers::kRemoteReadLimit));
        }
        if (location == "local") {
            if (!ctx.conversation.project_id) return {};
            const std::string& id = *ctx.conversation.project_id;
            return ctx.st.exec.blocking([&] { return projects::read_project_text(ctx.st, id, path); });
        }
    } catch (...) {
    }
    return {};
}

Json deploy_preview(const TurnContext& ctx) {
    auto pin = chat_project_pin(ctx);
    if (!pin || !ctx.ai.sessions) return nullptr;
    try {
        deploy::DeployPlan plan = deploy::run_deploy(ctx.st, *ctx.ai.sessions, pin->project_id, new_uuid(), true);
        return Json{{"plan", plan.to_json()}};
    } catch (...) {
        return Json{{"planError", current_exception_as_app_error().display()}};
    }
}

bool auto_approve_all(const TurnContext& ctx) {
    try {
        auto db = ctx.st.db.lock();
        return get_setting(*db, "ai_auto_approve_all") == std::optional<std::string>("true");
    } catch (...) {
        return false;
    }
}

// The answer, or no once the question is dropped or the conversation is stopped. The flag is looked at
// before the first wait, so a Stop that came first is never missed.
bool wait_answer(const TurnContext& ctx, std::future<bool>& answer) {
    for (;;) {
        if (ctx.cancelled()) return false;
        if (answer.wait_for(kApprovalCancelPoll) == std::future_status::ready) {
            try {
                return answer.get();
            } catch (const std::future_error&) {
                return false;  // the question was replaced or dropped unanswered
            }
        }
    }
}

}  // namespace

Json approval_preview(const TurnContext& ctx, const ToolCall& call) {
    if (call.name == "write_file") return Json{{"old", old_text(ctx, call)}};
    if (call.name == "deploy_project") return deploy_preview(ctx);
    return nullptr;
}

bool approve_tool_call(const TurnContext& ctx, const ToolCall& call, const std::optional<PluginToolRef>& plugin) {
    const std::string& mode = ctx.opts.mode;
    if (mode == "full") return true;
    if (mode == "edit" && !plugin && call.name == "write_file") return true;
    if (auto_approve_all(ctx)) return true;

    const std::string request_id = new_uuid();
    std::future<bool> answer = ctx.ai.approvals.add(request_id);
    Json data = Json::object();
    data["requestId"] = request_id;
    data["tool"] = call.name;
    data["args"] = call.input;
    data["preview"] = plugin ? Json(nullptr) : approval_preview(ctx, call);
    data["plugin"] = plugin ? Json{{"name", plugin->name}, {"tool", plugin->tool}} : Json(nullptr);
    Json event = ai_event(ctx, "approval", std::nullopt, std::move(data));
    ctx.ai.approvals.asked(request_id, event);
    emit_ai_payload(ctx, event);
    bool yes = wait_answer(ctx, answer);
    ctx.ai.approvals.remove(request_id);
    // Every page shows the question until it hears that it was answered. A refusal is followed at
    // once by the call's result; an approval, by the tool's run, which may take minutes: the other
    // pages are told now.
    if (yes) emit_ai_event(ctx, "answered", std::nullopt, Json{{"requestId", request_id}});
    return yes;
}

}  // namespace th::ai
