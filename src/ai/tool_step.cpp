// One tool call of a model answer, from the "tool_call" event to the history entry the model reads.
#include <fcntl.h>

#include <algorithm>

#include "ai/approval.hpp"
#include "ai/tool_exec.hpp"
#include "ai/turn.hpp"
#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "projects/services.hpp"

namespace th::ai {

namespace {

// Becomes the result of a call that was not approved, and also of a call reached after the turn
// was cancelled, since both leave approved false in run_tool_step.
constexpr std::string_view kDenied = "The user DENIED this action. Do not retry it; explain or suggest an alternative.";
// Three cuts of one result for three readers: the model's history gets the longest text, the
// "tool_result" event a shorter one, and the stored step record the shortest.
constexpr size_t kResultBytes = 60000;
constexpr size_t kEventOutputBytes = 4000;
constexpr size_t kStepOutputBytes = 2000;
// Larger than kResultBytes, so a long skill text is cut a second time in run_tool_step before it
// enters the history.
constexpr size_t kSkillTextBytes = 200000;
// What a skill file read holds at most before the cut; the model sees far less anyway.
constexpr size_t kSkillFileRead = 8 * 1024 * 1024;

// A missing member, a value that is not a string and an input that is not an object all give an
// empty string, so a caller that must tell them apart has to test the input itself, as use_skill
// does.
std::string member_text(const Json& input, const char* key) {
    if (!input.is_object()) return {};
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count as one: C3 masked with C0 is C0, A9 masked with C0 is 80.
size_t char_count(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A file's content shown to the page and stored as its length only.
Json step_args(const Json& input) {
    Json args = input;
    if (args.is_object() && args.contains("content")) {
        const Json& c = args["content"];
        // The count has to be taken before the assignment below, which overwrites the value c
        // refers to. "hello" becomes "[5 chars]", and content that is not a string becomes "[0
        // chars]".
        size_t n = c.is_string() ? char_count(c.get_ref<const std::string&>()) : 0;
        args["content"] = "[" + std::to_string(n) + " chars]";
    }
    return args;
}

bool offered(const LoopState& loop, const std::string& name) {
    if (!loop.offered) return false;
    return std::any_of(loop.offered->begin(), loop.offered->end(), [&](const ToolDef& t) { return t.name == name; });
}

// A skill's file, beneath its folder with no link leading out.
std::string read_in_skill(const ext::SelectedSkill& skill, const std::string& rel) {
    auto full = projects::resolve_within_root(skill.folder, rel);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, even one put
    // there after the path was resolved. O_CLOEXEC keeps the descriptor out of programs started by
    // other threads meanwhile.
    auto fd = projects::fsio::open_or_throw(full, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::string bytes;
    projects::fsio::read_regular(fd.get(), bytes, kSkillFileRead);
    return bytes;
}

// Turns the null of find_skill into an exception, so both skill tools work on a reference;
// run_tool_step catches it and the model reads the message.
const ext::SelectedSkill& named_skill(const LoopState& loop, const std::string& text) {
    const ext::SelectedSkill* s = find_skill(loop.ext.skills, text);
    if (!s) throw error_msg("unknown skill '" + text + "'");
    return *s;
}

std::string use_skill(const LoopState& loop, const Json& input) {
    std::string text = member_text(input, "skill");
    // "name" is read only when "skill" is absent or not a string. An empty "skill" is kept, so
    // {"skill": "", "name": "x"} looks up the empty text, not x.
    if (!input.is_object() || !input.contains("skill") || !input["skill"].is_string()) text = member_text(input, "name");
    const ext::SelectedSkill& skill = named_skill(loop, text);
    auto file = ext::find_skill_file(skill.folder);
    if (!file) throw error_msg("SKILL.md missing");
    // Only the file name is passed on, so SKILL.md is opened under the same root, link and size
    // rules as a path the model asks for.
    std::string bytes = read_in_skill(skill, file->filename().string());
    // Invalid text is an error here, while read_skill_file puts its bytes through lossy_utf8 and
    // goes on.
    if (!projects::fsio::valid_utf8(bytes)) throw AppError::io("stream did not contain valid UTF-8");
    ext::FrontMatter fm = ext::parse_front_matter(bytes);
    std::string files;
    for (const auto& f : ext::list_skill_files(skill.folder)) files += (files.empty() ? "" : ", ") + f;
    if (files.empty()) files = "(none)";
    return "# Skill: " + skill.name + "\nSkill folder (absolute): " + lossy_utf8(skill.folder.string()) +
           "\nFiles: " + files + "\n\n" + truncate_output(fm.body, kSkillTextBytes);
}

std::string read_skill_file(const LoopState& loop, const Json& input) {
    const ext::SelectedSkill& skill = named_skill(loop, member_text(input, "skill"));
    return truncate_output(lossy_utf8(read_in_skill(skill, member_text(input, "path"))), kSkillTextBytes);
}

std::string run_mcp_tool(const LoopState& loop, const ext::OfferedPluginTool& tool, const Json& input) {
    const auto& conns = loop.ext.mcp;
    // mcp_index counts within ext.mcp in the order offer_extension_tools filled it, so that vector
    // must keep its order for the whole turn. An unset index, one past the end or an empty client
    // ends in an error text.
    if (!tool.mcp_index || *tool.mcp_index >= conns.size() || !conns[*tool.mcp_index].client)
        throw error_msg(tool.plugin_name + ": MCP server is not running");
    // The server gets tool_name, not the offered_name the model called, and input that is not an
    // object goes out as {}.
    Json params = {{"name", tool.tool_name}, {"arguments", input.is_object() ? input : Json::object()}};
    Json result = conns[*tool.mcp_index].client->request("tools/call", params, loop.ctx.tool_limits.mcp_call);
    return mcp_result_text(result);
}

// The order decides who answers: the two skill names come before a plugin entry, and whatever is
// left goes to the built-in executor. Plugin calls are logged here before they run, so a failing
// one leaves its entry too.
std::string run_call(LoopState& loop, const ToolCall& call, const ext::OfferedPluginTool* plugin) {
    if (call.name == "read_skill_file") return read_skill_file(loop, call.input);
    if (call.name == "use_skill") return use_skill(loop, call.input);
    if (plugin) {
        log_activity(loop.ctx.st, "info", "ai", "AI used plugin tool " + plugin->plugin_name + " \u00b7 " + plugin->tool_name);
        if (plugin->command) return run_plugin_command_tool(loop.ctx, *plugin, call.input);
        return run_mcp_tool(loop, *plugin, call.input);
    }
    return run_builtin_tool(loop.ctx, call);
}

}  // namespace

// "structuredContent" is read only when "content" is missing, empty or not an array. A text
// element "a" and a PNG image with isError true read "ERROR: a" and, on the next line, "[image
// content: image/png]". With neither member the text is empty.
std::string mcp_result_text(const Json& result) {
    auto text_of = [](const Json& obj, const char* key) {
        auto it = obj.is_object() ? obj.find(key) : obj.end();
        return obj.is_object() && it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::vector<std::string> pieces;
    const Json* content = nullptr;
    // Each contains test must precede its index: result is const, and operator[] on a const
    // nlohmann object has undefined behavior for an absent key.
    if (result.is_object() && result.contains("content") && result["content"].is_array() && !result["content"].empty())
        content = &result["content"];
    if (content) {
        for (const Json& el : *content) {
            std::string type = text_of(el, "type");
            if (type == "text") {
                pieces.push_back(text_of(el, "text"));
            } else if (type == "image" || type == "audio") {
                // A type that is not empty proves that el is an object, since text_of gives an
                // empty string for anything else.
                std::string mime = el.contains("mimeType") && el["mimeType"].is_string() ? text_of(el, "mimeType") : "?";
                pieces.push_back("[" + type + " content: " + mime + "]");
            } else if (type == "resource") {
                const Json res = el.contains("resource") ? el["resource"] : Json();
                if (res.is_object() && res.contains("text") && res["text"].is_string())
                    pieces.push_back(text_of(res, "text"));
                else
                    pieces.push_back("[resource " + text_of(res, "uri") + "]");
            } else if (type == "resource_link") {
                pieces.push_back("[resource link " + text_of(el, "uri") + "]");
            } else {
                // Unknown types and elements that are not objects reach the model as raw JSON
                // instead of being dropped.
                pieces.push_back(el.dump());
            }
        }
    } else if (result.is_object() && result.contains("structuredContent") && !result["structuredContent"].is_null()) {
        pieces.push_back(result["structuredContent"].dump());
    }
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) text += (i ? "\n" : "") + pieces[i];
    // Only the boolean true marks an error; the string "true" does not.
    if (result.is_object() && result.contains("isError") && result["isError"] == Json(true)) text = "ERROR: " + text;
    return text;
}

// The denied, unknown and executed cases all run into the same tail, so one call gives one
// "tool_result" event, one step record and one history entry under its id.
void run_tool_step(LoopState& loop, const ToolCall& call) {
    TurnContext& ctx = loop.ctx;
    const bool known = offered(loop, call.name);
    // Points into loop.ext.tool_entries, which must not grow during the step. It stays null for a
    // built-in or skill tool, and that null selects the needs_approval test below.
    const ext::OfferedPluginTool* plugin = nullptr;
    if (known)
        for (const auto& t : loop.ext.tool_entries)
            if (t.offered_name == call.name) {
                plugin = &t;
                break;
            }
    // The same value goes into both events and the step record, as null when no plugin is
    // involved, so the "plugin" member is present in all three.
    const Json descriptor = plugin ? Json{{"name", plugin->plugin_name}, {"tool", plugin->tool_name}} : Json(nullptr);
    emit_ai_event(ctx, "tool_call", std::nullopt,
                  Json{{"id", call.id}, {"name", call.name}, {"args", call.input}, {"plugin", descriptor}});

    // A stopped turn runs nothing more; a call outside the catalogue is neither asked about nor run.
    bool approved = !ctx.cancelled();
    // A plugin's tool asks unless its auto_approve is set; other tools ask when needs_approval
    // says so. An unknown name skips both questions and keeps approved true, so its events show an
    // approved call with an error text.
    if (approved && known) {
        if (plugin && !plugin->auto_approve)
            approved = approve_tool_call(ctx, call, PluginToolRef{plugin->plugin_name, plugin->tool_name});
        else if (!plugin && needs_approval(call.name))
            approved = approve_tool_call(ctx, call, std::nullopt);
    }

    std::string result;
    if (!approved) {
        result = kDenied;
    } else if (!known) {
        result = "ERROR: unknown tool";
    } else {
        try {
            result = truncate_output(run_call(loop, call, plugin), kResultBytes);
        } catch (...) {
            result = "ERROR: " + current_exception_as_app_error().display();
        }
    }

    emit_ai_event(ctx, "tool_result", std::nullopt,
                  Json{{"id", call.id},
                       {"name", call.name},
                       {"approved", approved},
                       {"output", truncate_output(result, kEventOutputBytes)},
                       {"plugin", descriptor}});
    Json step = Json::object();
    step["name"] = call.name;
    step["args"] = step_args(call.input);
    step["approved"] = approved;
    step["output"] = truncate_output(result, kStepOutputBytes);
    step["plugin"] = descriptor;
    loop.steps.push_back(std::move(step));
    // The move comes last because the event and the step above still read result.
    loop.history.push_back(AgentMessage::tool_result(call.id, call.name, std::move(result)));
}

}  // namespace th::ai
