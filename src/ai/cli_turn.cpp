/*
 * Runs one chat turn through a provider's command-line tool. The stored history decides whether
 * the tool's own session can be resumed, and that decides how much the prompt must carry. Progress
 * events go to the page while the tool runs; then the answer or the failure is stored and the turn
 * is ended. The session id written to the answer's meta is what the next turn looks for, so writer
 * and reader must agree on "cliSession" and "providerId".
 */
#include <cmath>

#include "ai/cli.hpp"
#include "ai/services.hpp"
#include "ai/system_prompt.hpp"
#include "ai/turn.hpp"
#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace th::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContextTag = "<tarnik_context>\n";
// Closes the tag that kContextTag opens, so the two belong in the same prompt with the context
// between them.
constexpr std::string_view kCliNote =
    "\nNOTE: You are running inside TarnikHub through your own CLI. The Tarnik tool names mentioned above "
    "(write_file, run_command, use_skill, deploy_project, read_logs ...) are NOT available here \xE2\x80\x94 use your "
    "own tools. Follow the rules above.\n</tarnik_context>\n\n";
constexpr std::size_t kReplayedMessages = 12;

// The conversation as stored, without the message of this turn (stored just before the turn began).
std::vector<ChatMessage> earlier_messages(const TurnContext& ctx, const std::string& message) {
    std::vector<ChatMessage> list;
    {
        auto db = ctx.st.db.lock();
        list = list_chat_messages(*db, ctx.conversation.id);
    }
    // Only the last message is compared, so an earlier one with the same words stays. Left in,
    // this turn's text would appear twice in a prompt that replays the conversation.
    if (!list.empty() && list.back().role == "user" && list.back().content == message) list.pop_back();
    return list;
}

// The session of the newest answer, when that answer came from this provider.
std::optional<std::string> resume_session(const AiProvider& p, const std::vector<ChatMessage>& history) {
    if (p.kind != "claude-cli") return std::nullopt;
    // The newest assistant message alone decides. If provider A answered, then B, a new turn with
    // A starts afresh, since A's old session knows nothing of B's answer. A failed turn stores no
    // "cliSession", so the turn after it starts afresh too.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role != "assistant") continue;
        const Json& m = it->meta;
        if (m.is_object() && m.contains("providerId") && m["providerId"] == p.id && m.contains("cliSession") &&
            m["cliSession"].is_string())
            return m["cliSession"].get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// Walks back from the newest message until the limit is reached, then writes the picks in reverse,
// oldest first. Of 20 usable messages, the 9th to the 20th are kept and the 9th leads. Messages
// that are skipped do not count towards the limit.
std::string conversation_block(const std::vector<ChatMessage>& history) {
    std::vector<const ChatMessage*> taken;
    for (auto it = history.rbegin(); it != history.rend() && taken.size() < kReplayedMessages; ++it)
        if (is_conversation_message(*it)) taken.push_back(&*it);
    if (taken.empty()) return "";
    std::string lines;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (!lines.empty()) lines += "\n\n";
        std::string role = (*it)->role;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (auto& c : role) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        lines += role + ": " + truncate_output((*it)->content, 4000);
    }
    return "<conversation>\n" + lines + "\n</conversation>\n\n";
}

std::string extension_prompt(const TurnContext& ctx) {
    if (!ctx.ai.ext_root) return "";
    try {
        Json v = ctx.st.exec.blocking(
            [&] { return ext::ext_preview_value(ext::ExtEnv{ctx.st, *ctx.ai.ext_root}, ctx.conversation.project_id); });
        if (v.is_object() && v.contains("prompt") && v["prompt"].is_string()) return v["prompt"].get<std::string>();
    } catch (...) {
        // Optional: the turn goes on without it.
    }
    return "";
}

// Falls back from the project folder to the home folder, then to the program's current folder.
fs::path working_folder(const TurnContext& ctx) {
    if (ctx.project_dir) return *ctx.project_dir;
    if (auto home = platform::home_dir()) return *home;
    return ".";
}

}  // namespace

void run_cli_turn(TurnContext& ctx, const AiProvider& provider, const std::vector<AgentMessage>&,
                  const std::string& message) {
    fs::path cwd = working_folder(ctx);
    std::vector<ChatMessage> history = earlier_messages(ctx, message);
    std::optional<std::string> resume = resume_session(provider, history);
    std::string prompt;
    if (resume) {
        // The resumed session was given the context when it began, so the new message is enough.
        prompt = message;
    } else {
        prompt = std::string(kContextTag) + build_system_prompt(ctx) + extension_prompt(ctx) + std::string(kCliNote);
        // Other kinds never resume, so they are given the recent messages again in every turn.
        if (provider.kind != "claude-cli") prompt += conversation_block(history);
        prompt += message;
    }

    Json start = Json::object();
    start["cli"] = provider.kind;
    start["permission"] = provider.options.is_object() && provider.options.contains("permission") &&
                                  provider.options["permission"].is_string()
                              ? provider.options["permission"]
                              : Json("read");
    emit_ai_event(ctx, "cli", std::nullopt, start);
    log_activity(ctx.st, "info", "ai", "AI chat via " + provider.name + " (" + provider.kind + ")", cwd.string());

    CliEventSink sink;
    sink.provider_name = provider.name;
    // The callback holds a reference to ctx, which is valid because the sink does not outlive this
    // function.
    sink.emit = [&ctx](const std::string& kind, const std::optional<std::string>& text, const std::optional<Json>& data) {
        emit_ai_event(ctx, kind, text, data);
    };
    // Once the try block is passed, exactly one of these two is set; the code below relies on it
    // when it reads *failure.
    std::optional<CliState> state;
    std::optional<std::string> failure;
    try {
        state = run_cli(CliRun{provider, prompt, cwd, resume, ctx.cancel, &sink}, ctx.ai.limits.cli);
    } catch (const AppError& e) {
        failure = e.display();
    } catch (const std::exception& e) {
        failure = e.what();
    }

    Json meta = Json::object();
    meta["cli"] = provider.kind;
    if (state) {
        meta["cliSession"] = state->session_id ? Json(*state->session_id) : Json(nullptr);
        // JSON can express neither infinity nor NaN, so such a cost is stored as null, like a
        // missing one.
        meta["cost"] = state->cost && std::isfinite(*state->cost) ? Json(*state->cost) : Json(nullptr);
        meta["model"] = provider.model;
    } else {
        meta["error"] = *failure;
    }
    meta["provider"] = provider.name;
    meta["providerId"] = provider.id;
    meta["steps"] = sink.steps;
    try {
        auto db = ctx.st.db.lock();
        // A failed turn is stored as well, with empty content, its error and the steps made so
        // far. Being empty, it is left out of later replays.
        append_chat_message(*db, ctx.conversation.id, "assistant", state ? state->result : std::string(), meta);
    } catch (...) {
        // The page leaves its busy state only on "done" or "error".
        failure = unstored_failure(ctx);
    }
    end_turn(ctx, failure);
}

}  // namespace th::ai
