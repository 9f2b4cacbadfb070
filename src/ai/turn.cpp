/*
 * Carries one chat turn from the user's message to the stored answer. chat_send settles the
 * conversation's title and server, arms the cancel flag and starts run_chat_turn as a long task
 * with its own context. The task loads the provider and history, stores the message, then either
 * hands over to the command-line turn or starts the plugin servers, builds prompt and catalogue
 * and runs the agent loop. The database lock is taken in short scopes, never across server starts
 * or the agent loop. chat_send throws to its caller, while the task reports its failures through
 * end_turn.
 */
#include <fmt/format.h>

#include <future>
#include <set>

#include "ai/agent_loop.hpp"
#include "ai/catalogue.hpp"
#include "ai/chat_turn.hpp"
#include "ai/services.hpp"
#include "ai/system_prompt.hpp"
#include "core/activity.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/services.hpp"

namespace th::ai {

namespace {

constexpr std::size_t kHistoryWindow = 30;
constexpr std::size_t kTitleChars = 48;

// Decides whether chat_send may replace the title with the start of the message. The two literals
// must match exactly, so "new chat" in lower case counts as a title of its own.
bool is_default_title(const std::string& title) {
    return trim_unicode(title).empty() || title == "گفتگوی جدید" || title == "New chat";
}

// Generic objects are written with their keys in byte order.
Json sorted_keys(const nlohmann::json& v) {
    // The trip through text turns the sorted generic object into Json, which keeps the keys in the
    // order it reads them.
    return Json::parse(v.dump());
}

std::vector<AgentMessage> history_of(const std::vector<ChatMessage>& stored) {
    std::vector<AgentMessage> out;
    // The window counts stored messages before the filter below, so fewer than 30 may come out.
    // With 42 stored, from is 12 and entries 12 to 41 are read; the comparison keeps a shorter
    // list from wrapping below zero.
    std::size_t from = stored.size() > kHistoryWindow ? stored.size() - kHistoryWindow : 0;
    for (std::size_t i = from; i < stored.size(); ++i) {
        const ChatMessage& m = stored[i];
        // Earlier turns come back as plain text: assistant entries get no tool calls, and empty
        // answers and other roles are left out.
        if (m.role == "user")
            out.push_back(AgentMessage::user(m.content));
        else if (m.role == "assistant" && !m.content.empty())
            out.push_back(AgentMessage::assistant(m.content));
    }
    return out;
}

ext::ExtContext extension_context(TurnContext& ctx) {
    try {
        if (!ctx.ai.ext_root) throw error_msg("the extensions folder is not set");
        ext::ExtEnv env{ctx.st, *ctx.ai.ext_root};
        auto project = ctx.conversation.project_id;
        return ctx.st.exec.blocking([env, project] { return ext::build_ext_context(env, project); });
    } catch (...) {
        ext::ExtContext empty;
        // The null summary tells run_chat_turn to add no counts. The turn goes on without skills
        // or plugins, the page gets an "ext" event with null data, and the warning goes to the
        // activity log.
        empty.summary = nullptr;
        empty.warnings.push_back("extensions: " + current_exception_as_app_error().display());
        return empty;
    }
}

// Starts every MCP server of the selected plugins at once, waits for all, and offers the tools:
// command tools first, then the started servers' tools in start order.
void offer_extension_tools(TurnContext& ctx, ext::ExtContext& ext, UsedToolNames& used) {
    std::vector<McpStart> starts;
    for (std::size_t i = 0; i < ext.plugins.size(); ++i)
        for (const auto& server : ext.plugins[i].first.mcp_servers)
            starts.push_back(plugin_mcp_start(ext.plugins[i].first, i, server, ctx.project_dir));
    std::vector<std::future<McpStartResult>> running;
    auto limit = ctx.ai.limits.mcp_start;
    // starts must be complete before the first task begins, because each task holds a reference to
    // its element and a growing vector would leave it dangling.
    for (const auto& s : starts)
        running.push_back(std::async(std::launch::async, [&s, limit] { return connect_plugin_mcp(s, limit); }));
    std::vector<McpStartResult> results;
    // Collected in start order, not in order of completion, so results[i] belongs to starts[i].
    // The wait lasts as long as the slowest server.
    for (auto& f : running) results.push_back(f.get());

    for (const auto& [plugin, state] : ext.plugins)
        for (const auto& tool : plugin.tools) ext.tool_entries.push_back(command_tool_entry(plugin, state, tool, used));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (std::holds_alternative<McpStartTimeout>(results[i])) {
            ext.warnings.push_back(starts[i].label + ": start timed out");
        } else if (auto* err = std::get_if<std::string>(&results[i])) {
            ext.warnings.push_back(starts[i].label + ": " + *err);
        } else {
            auto& conn = std::get<ext::McpConnection>(results[i]);
            const auto& [plugin, state] = ext.plugins[starts[i].plugin_index];
            // ext.mcp.size() is the index this connection takes in the push_back below, so the
            // push must follow the loop. It counts connections, not starts: if the first server
            // times out and the second connects, the second gets index 0.
            for (const auto& tool : conn.tools)
                ext.tool_entries.push_back(mcp_tool_entry(plugin, state, starts[i].spec.name, tool, ext.mcp.size(), used));
            ext.mcp.push_back(std::move(conn));
        }
    }
}

}  // namespace

// Stops at the first byte of character n + 1, so no UTF-8 sequence is split. For "aéb" (61 C3 A9
// 62) and n = 2, count reaches 2 after C3, A9 is skipped, and the loop breaks at index 3, keeping
// "aé". A shorter text comes back whole.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == n) break;
    }
    return text.substr(0, i);
}

McpStart plugin_mcp_start(const ext::PluginRecord& plugin, std::size_t plugin_index, const ext::McpServerSpec& server,
                          const std::optional<std::filesystem::path>& project_dir) {
    McpStart s;
    s.spec = server;
    // Only the copy's arguments are expanded, so the plugin record keeps its placeholders.
    for (auto& a : s.spec.args) a = ext::expand_placeholders(a, plugin.path, project_dir);
    // Set after the spec was copied, so these values replace any the server's own settings give
    // under the same names. THB_PROJECT_ROOT is replaced only when there is a project folder.
    s.spec.env["THB_PLUGIN_DIR"] = plugin.path.string();
    s.spec.env["CLAUDE_PLUGIN_ROOT"] = plugin.path.string();
    if (project_dir) s.spec.env["THB_PROJECT_ROOT"] = project_dir->string();
    s.cwd = project_dir ? *project_dir : plugin.path;
    s.label = plugin.name + " / " + server.name;
    s.plugin_index = plugin_index;
    return s;
}

// Each outcome is an ordinary value: a connection, McpStartTimeout or an error text. The timeout
// has to be caught ahead of the general handler, or it would turn into an ordinary error text.
McpStartResult connect_plugin_mcp(const McpStart& start, std::chrono::milliseconds limit) {
    try {
        ext::McpLimits limits;
        limits.start = limit;
        return ext::mcp_connect(start.spec, start.cwd, limits);
    } catch (const ext::McpStartTimedOut&) {
        return McpStartTimeout{};
    } catch (...) {
        return current_exception_as_app_error().display();
    }
}

void chat_send(AppState& st, Assistant& ai, const std::string& session_id, const std::string& text,
               const ChatOpts& opts) {
    // Blank text is refused before anything is read, saved or armed. The trimming serves this test
    // only; title and message use the text as sent.
    if (trim_unicode(text).empty()) throw error_code(codes::EMPTY_MESSAGE);
    ChatSession conv;
    {
        auto db = st.db.lock();
        conv = get_chat_session(*db, session_id);
    }
    bool changed = false;
    if (is_default_title(conv.title)) {
        conv.title = first_chars(text, kTitleChars);
        changed = true;
    }
    // A project that cannot be read leaves the conversation as it is and the turn without a folder.
    std::optional<projects::Project> project;
    if (conv.project_id) {
        try {
            auto db = st.db.lock();
            project = projects::get_project(*db, *conv.project_id);
        } catch (...) {
        }
    }
    // The project's server is taken only when the conversation has none, and the root comes along
    // because it is a path on that server. Once saved, the choice stays even if the project later
    // moves to another server.
    if (!conv.server_id && project && project->server_id) {
        conv.server_id = project->server_id;
        conv.remote_root = project->remote_path;
        changed = true;
    }
    if (changed) {
        auto db = st.db.lock();
        conv = save_chat_session(*db, conv);
    }
    std::optional<std::filesystem::path> project_dir;
    if (project) project_dir = std::filesystem::path(project->path);
    // Armed after the database steps, so a send that fails in one of them leaves no cancel entry
    // behind.
    auto flag = ai.cancels.arm(session_id);
    // st and ai are references and must outlive the task; the conversation, options and folder
    // belong to the context, and the flag is shared.
    TurnContext ctx{st, ai, std::move(conv), opts, std::move(project_dir), std::move(flag)};
    // The turn outlives the command, which answers at once.
    Executors::start_long([ctx, text]() mutable { run_chat_turn(std::move(ctx), text); });
}

void run_chat_turn(TurnContext ctx, const std::string& message) {
    AiProvider provider;
    std::vector<AgentMessage> history;
    try {
        auto db = ctx.st.db.lock();
        provider = get_provider(*db, ctx.conversation.provider_id);
        // Read before the new message is stored, or the model would see it twice: it is added by
        // hand for the agent loop and passed separately to run_cli_turn.
        history = history_of(list_chat_messages(*db, ctx.conversation.id));
    } catch (...) {
        return end_turn(ctx, current_exception_as_app_error().display());
    }
    if (std::string_view model = trim_unicode(ctx.opts.model); !model.empty()) provider.model = std::string(model);
    // Setting a key on a JSON array or string throws, so anything but an object is replaced before
    // the options below are written.
    if (!provider.options.is_object()) provider.options = Json::object();
    if (is_cli_kind(provider.kind)) {
        static const std::set<std::string> modes = {"read", "auto", "edit", "plan", "full"};
        // A mode outside the set leaves the provider's own "permission" value in place.
        if (modes.count(ctx.opts.mode)) provider.options["permission"] = ctx.opts.mode;
        if (!ctx.opts.effort.empty()) provider.options["effort"] = ctx.opts.effort;
    }
    try {
        auto db = ctx.st.db.lock();
        append_chat_message(*db, ctx.conversation.id, "user", message, nullptr);
    } catch (...) {
        return end_turn(ctx, current_exception_as_app_error().display());
    }
    if (is_cli_kind(provider.kind)) return run_cli_turn(ctx, provider, history, message);
    history.push_back(AgentMessage::user(message));

    ext::ExtContext ext = extension_context(ctx);
    UsedToolNames used = initial_used_tool_names();
    offer_extension_tools(ctx, ext, used);
    // Filled in only now because offer_extension_tools adds both tools and warnings.
    if (ext.summary.is_object()) {
        nlohmann::json summary = ext.summary;
        summary["tools"] = ext.tool_entries.size();
        summary["warnings"] = ext.warnings;
        ext.summary = sorted_keys(summary);
    }
    for (const auto& w : ext.warnings) log_activity(ctx.st, "warning", "ai", "AI extension problem: " + w);
    emit_ai_event(ctx, "ext", std::nullopt, ext.summary);

    bool plan = ctx.opts.mode == "plan";
    std::string system = build_system_prompt(ctx) + ext.text;
    if (plan) system += kPlanModeNote;
    // The values are positional and must follow the field order of CatalogueFacts. The pin is
    // looked up from the project, so it can be absent although the conversation has a server.
    CatalogueFacts facts{ctx.conversation.project_id.has_value(), ctx.conversation.server_id.has_value(),
                         chat_project_pin(ctx).has_value(), !ext.skills.empty(), plan};
    std::vector<ToolDef> tools = assemble_catalogue(facts, ext.tool_entries);

    std::string reply;
    Json steps = Json::array();
    std::optional<std::string> failure;
    // A failure does not skip the storing below: the steps recorded before the exception are kept,
    // and its text goes into "error".
    try {
        run_agent_loop(ctx, provider, system, history, tools, reply, ext, steps);
    } catch (...) {
        failure = current_exception_as_app_error().display();
    }
    nlohmann::json meta = {{"error", failure ? nlohmann::json(*failure) : nlohmann::json(nullptr)},
                           {"ext", ext.summary},
                           {"model", provider.model},
                           {"provider", provider.name},
                           {"steps", steps}};
    try {
        auto db = ctx.st.db.lock();
        append_chat_message(*db, ctx.conversation.id, "assistant", reply, sorted_keys(meta));
    } catch (...) {
        // Called inside the handler because unstored_failure reads the exception being handled.
        // Its text takes the place of a failure from the agent loop.
        return end_turn(ctx, unstored_failure(ctx));
    }
    // The answer is stored first, so a page that reloads on the last event finds it.
    end_turn(ctx, failure);
    // The MCP connections go with `ext`, ending their servers' process groups.
}

}  // namespace th::ai
