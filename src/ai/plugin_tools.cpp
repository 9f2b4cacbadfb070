/*
 * Runs a plugin's command tool as a child process and turns its outcome into one text for the
 * model. The tool's specification is expanded into a program and an argument list, the environment
 * is laid over that command, and the child then runs to its end or its time limit. The input is
 * serialised once, so standard input and the environment variable carry the same text.
 * run_plugin_command_tool is the entry for a model's turn and takes the project folder from the
 * turn's context.
 */
#include "ai/plugin_tools.hpp"

#include "ai/services.hpp"
#include "ai/turn.hpp"
#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "projects/services.hpp"

namespace th::ai {

namespace fs = std::filesystem;

namespace {

// The input as the tool reads it on standard input and in THB_TOOL_ARGS.
std::string input_text(const Json& input) {
    // A list, a text or null from the model becomes an empty object, so the tool can count on
    // reading an object.
    return input.is_object() ? input.dump() : std::string("{}");
}

// The search resumes behind the inserted text, so a value that contains its own marker is not
// expanded again and the loop ends. `from` must not be empty; the caller's always has its braces.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string tool_program(const ext::ToolSpec& spec, const fs::path& plugin_dir, const std::optional<fs::path>& project) {
    std::string program = ext::expand_placeholders(spec.command, plugin_dir, project);
    // Placeholders are expanded before this test. "./bin/run" is resolved as "bin/run" under the
    // plugin folder, while a bare name such as "node" is returned unchanged.
    if (program.size() >= 2 && (program.rfind("./", 0) == 0 || program.rfind(".\\", 0) == 0))
        return projects::resolve_within_root(plugin_dir, program.substr(2)).string();
    return program;
}

std::vector<std::string> tool_args(const ext::ToolSpec& spec, const fs::path& plugin_dir,
                                   const std::optional<fs::path>& project, const Json& input) {
    // Members in ascending name order; each replacement works on the previous one's result.
    std::map<std::string, std::string> values;
    // Texts go in without JSON quotes, other values as compact JSON: "a b" stays a b, true becomes
    // true. Input that is no object leaves the markers as written.
    if (input.is_object())
        for (auto it = input.begin(); it != input.end(); ++it)
            values[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    std::vector<std::string> out;
    for (const auto& a : spec.args) {
        std::string arg = ext::expand_placeholders(a, plugin_dir, project);
        // With a = "{{b}}" and b = "1", the argument "{{a}}" ends as "1", because b is replaced
        // after a.
        for (const auto& [name, value] : values) replace_all(arg, "{{" + name + "}}", value);
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace

std::chrono::seconds plugin_tool_limit(const ext::ToolSpec& spec) {
    // A timeout of 0 becomes 1 second and one of 7200 becomes 1800.
    if (!spec.timeout) return std::chrono::seconds(120);
    return std::chrono::seconds(std::clamp<uint64_t>(*spec.timeout, 1, 1800));
}

void configure_plugin_command(ChildSpec& cmd, const ext::ToolSpec& spec, const fs::path& plugin_dir,
                              const std::optional<fs::path>& project, const std::string& args_text) {
    cmd.cwd = plugin_dir;
    for (const auto& [name, value] : spec.env) cmd.extra_env[name] = ext::expand_placeholders(value, plugin_dir, project);
    // Set after the tool's own variables, so these names win over equal ones in its env.
    cmd.extra_env["THB_PLUGIN_DIR"] = plugin_dir.string();
    cmd.extra_env["CLAUDE_PLUGIN_ROOT"] = plugin_dir.string();
    cmd.extra_env["THB_TOOL_NAME"] = spec.name;
    cmd.extra_env["THB_PROJECT_ROOT"] = project ? project->string() : std::string();
    if (args_text.size() < 30'000)
        cmd.extra_env["THB_TOOL_ARGS"] = args_text;
    else {
        // The tool's env may have set this name itself, so leaving it unassigned is not enough.
        cmd.extra_env.erase("THB_TOOL_ARGS");
        cmd.unset_env.push_back("THB_TOOL_ARGS");
    }
}

std::string run_plugin_tool(const ext::ToolSpec& spec, const fs::path& plugin_dir, const std::optional<fs::path>& project,
                            const Json& input, std::optional<std::chrono::milliseconds> limit) {
    std::string args_text = input_text(input);
    std::string program = tool_program(spec, plugin_dir, project);
    ChildSpec cmd = ext::program_command(program, tool_args(spec, plugin_dir, project, input));
    configure_plugin_command(cmd, spec, plugin_dir, project, args_text);
    // A start failure is ChildProcess's own "<program>: <os error>".
    ChildResult r = run_child(cmd, args_text, limit.value_or(plugin_tool_limit(spec)), nullptr, kPluginOutputKeep);
    // A timeout discards whatever output was collected.
    if (r.timed_out) throw error_msg("tool " + spec.name + " timed out");
    std::string text;
    // A missing code also differs from 0 and is shown as "None"; success adds no line.
    if (r.code != 0) text += "exit code: " + (r.code ? std::to_string(*r.code) : std::string("None")) + "\n";
    text += lossy_utf8(r.out);
    std::string err = lossy_utf8(r.err);
    if (!trim_unicode(err).empty()) text += "\n--- stderr ---\n" + err;
    // Reached only with exit code 0, since a failure line is never blank.
    if (trim_unicode(text).empty()) return "(no output)";
    return text;
}

std::string run_plugin_command_tool(const TurnContext& ctx, const ext::OfferedPluginTool& tool, const Json& input) {
    log_activity(ctx.st, "info", "ai", "AI used plugin tool " + tool.plugin_name + " \xC2\xB7 " + tool.tool_name, "");
    if (!tool.command) throw error_msg(tool.tool_name + ": not a command tool");
    return run_plugin_tool(*tool.command, tool.plugin_dir, ctx.project_dir, input);
}

}  // namespace th::ai
