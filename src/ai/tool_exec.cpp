/*
 * Runs one built-in tool call of a chat turn and returns the text the model will read.
 * run_builtin_tool first picks out the deployment and log tools by name, then sends the file and
 * command tools to the local or the remote side by their "location" argument. Both sides accept
 * the same tool names and format listings and search hits with the same helpers, so the model sees
 * one form. Remote work goes through the session cache of the assistant, which has to be set
 * before a turn uses it. Failures leave as exceptions, and the activity log is written only after
 * the action has returned.
 */
#include "ai/tool_exec.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/services.hpp"
#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "deploy/services.hpp"

namespace th::ai {

namespace {

constexpr size_t kSearchHits = 200;
constexpr size_t kDeployPathsShown = 80;
constexpr int64_t kMaxLogLines = 5000;
constexpr uint32_t kDefaultLogLines = 200;
// What a local command keeps of each output stream, as a remote command does.
constexpr size_t kCommandOutputKept = servers::kOutputLimit;

// The model writes the arguments, so a value of the wrong type counts as missing: {"path": 5}
// gives the fallback. An empty text is a value and is returned as it is.
std::string arg_text(const Json& args, const char* key, std::string fallback = {}) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

uint32_t log_lines(const Json& args) {
    if (!args.is_object()) return kDefaultLogLines;
    auto it = args.find("lines");
    if (it == args.end()) return kDefaultLogLines;
    // The cap is applied before narrowing to 32 bits; 4294967297 would otherwise wrap to 1 instead
    // of becoming 5000.
    if (it->is_number_unsigned()) return static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), kMaxLogLines));
    // Reached by whole numbers stored as signed. A negative number or a fraction falls through to
    // the default, so -5 and 50.5 both give 200, while 0 stays 0.
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint32_t>(std::min(it->get<int64_t>(), kMaxLogLines));
    return kDefaultLogLines;
}

std::string exit_code_text(const std::optional<int>& code) { return code ? std::to_string(*code) : "None"; }

// Turns a cache pointer that was not set into an error the turn can report, instead of a null
// dereference.
servers::SessionCache& sessions_of(const TurnContext& ctx) {
    if (!ctx.ai.sessions) throw error_msg("server connections are not available to this turn");
    return *ctx.ai.sessions;
}

std::shared_ptr<servers::SshSession> chat_server(const TurnContext& ctx) {
    if (!ctx.conversation.server_id) throw error_msg("no server attached to this chat");
    return sessions_of(ctx).get_or_connect(ctx.st, *ctx.conversation.server_id);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Formats each item with the given function and puts one on each line, with no line feed after the
// last; an empty list gives an empty text.
template <class T, class F>
std::string lines_of(const std::vector<T>& items, F&& line) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(line(i));
    return join_lines(out);
}

// An existing remote file is overwritten only after its old content is kept: one that cannot be read
// (too large, no access) or whose backup fails is left alone. A path where nothing exists is a new file.
void keep_remote_original(const TurnContext& ctx, const std::shared_ptr<servers::SshSession>& s,
                          const std::string& full) {
    std::string old;
    try {
        old = servers::read_remote_file(s, full, servers::kRemoteReadLimit);
    } catch (const AppError&) {
        const std::string q = servers::shell_quote(full);
        // "test -L" is needed because "test -e" follows links and would report a dangling link as
        // absent.
        servers::CmdOutput probe =
            servers::exec_as_root(s, "test -e " + q + " || test -L " + q, ctx.tool_limits.remote_probe);
        // Exit code 1 means that neither test matched, so there is nothing to keep. With any other
        // result, a missing code included, the original read error is thrown again and the caller
        // never reaches its write.
        if (probe.code == 1) return;
        throw;
    }
    servers::backup_remote_file(ctx.st, *ctx.conversation.server_id, full, old);
}

std::string remote_file_tool(const TurnContext& ctx, const ToolCall& call, const std::string& path) {
    auto s = chat_server(ctx);
    const std::string full = remote_full_path(ctx, path);
    const std::string& name = call.name;
    if (name == "read_file") return lossy_utf8(servers::read_remote_file(s, full, servers::kRemoteReadLimit));
    if (name == "list_files") return lines_of(servers::list_remote_dir(s, full), file_entry_line);
    if (name == "search_files") {
        auto hits = servers::search_remote(s, full, arg_text(call.input, "query"), kSearchHits, false, false);
        return lines_of(hits, search_hit_line);
    }
    if (name == "write_file") {
        // Must come before the write: an exception from here is what stops an unsaved original
        // from being overwritten.
        keep_remote_original(ctx, s, full);
        servers::write_remote_file(s, full, arg_text(call.input, "content"));
        log_activity(ctx.st, "warning", "ai", "AI wrote remote file " + full);
        return "Remote file " + full + " written successfully.";
    }
    if (name == "run_command") {
        const std::string command = arg_text(call.input, "command");
        // The command runs only where the folder exists, and the line feed ends a trailing comment of
        // the command before the group closes. The folder is the one the file tools use, always
        // absolute: cd would read a root such as "-" or "-P" as its own option.
        const std::string line =
            "cd " + servers::shell_quote(remote_full_path(ctx, "")) + " && { " + command + "\n} 2>&1";
        // For the command "ls # list" the shell gets "cd '/srv/app' && { ls # list", then "} 2>&1"
        // on a line of its own. The redirect merges the command's error output into stdout_text,
        // the one stream returned below. It does not cover cd, whose own message stays on standard
        // error, so a missing folder shows mainly through the exit code.
        servers::CmdOutput out = servers::exec_as_root(s, line, ctx.tool_limits.command);
        log_activity(ctx.st, "warning", "ai", "AI ran remote command: " + command);
        // A command that fails is still a result: its exit code goes back to the model as text and
        // no exception is thrown.
        return "exit code: " + exit_code_text(out.code) + "\n" + out.stdout_text;
    }
    throw error_msg("unknown tool");
}

// Runs the command through the shell in the project folder. Unlike the remote side, it returns the
// two output streams under separate headings.
std::string local_command(const TurnContext& ctx, const std::string& command) {
    if (!ctx.project_dir) throw error_msg("no project");
    ProcOutput out;
    try {
        out = run_with_timeout("/bin/sh", {"-c", command}, *ctx.project_dir, ctx.tool_limits.command, {},
                               std::chrono::milliseconds(10), {}, kCommandOutputKept);
    } catch (const AppError& e) {
        // Errors of the runner can start with the program's name, which would mean nothing to the
        // model. The exact timeout text is tested first because the prefix test below it would
        // match it too.
        const std::string prefix = "/bin/sh: ";
        if (e.display() == prefix + "timed out") throw error_msg("command timed out (10 min)");
        // rfind with position 0 matches only at the start, so "/bin/sh: x" becomes "x" and an
        // error without the prefix is thrown again unchanged.
        if (e.display().rfind(prefix, 0) == 0) throw error_msg(e.display().substr(prefix.size()));
        throw;
    }
    log_activity(ctx.st, "warning", "ai", "AI ran local command: " + command);
    return "exit code: " + exit_code_text(out.code) + "\n--- stdout ---\n" + out.out + "\n--- stderr ---\n" + out.err;
}

// File work goes through st.exec.blocking, which hands back the result of each function. The
// lambdas capture by reference and rely on that wait: the path, the id and the content have to
// outlive them.
std::string local_file_tool(const TurnContext& ctx, const ToolCall& call, const std::string& path) {
    if (!ctx.conversation.project_id) throw error_msg("no local project attached to this chat");
    const std::string& id = *ctx.conversation.project_id;
    AppState& st = ctx.st;
    const std::string& name = call.name;
    if (name == "read_file") return st.exec.blocking([&] { return projects::read_project_text(st, id, path); });
    if (name == "list_files")
        return st.exec.blocking([&] { return lines_of(projects::list_project_dir(st, id, path), file_entry_line); });
    if (name == "search_files") {
        // The search takes a plain path, not a project id, so the path is resolved against the
        // project first; a refused path throws here, before any file is searched.
        projects::ResolvedPath r = st.exec.blocking([&] { return projects::resolve_project_path(st, id, path); });
        const std::string query = arg_text(call.input, "query");
        return st.exec.blocking([&] {
            return lines_of(projects::search_project_files(r.full, query, false, false, kSearchHits), search_hit_line);
        });
    }
    if (name == "write_file") {
        const std::string content = arg_text(call.input, "content");
        st.exec.blocking([&] { projects::write_project_file(st, id, path, content); });
        log_activity(st, "warning", "ai", "AI wrote local file " + path);
        return "File " + path + " written successfully.";
    }
    if (name == "run_command") return local_command(ctx, arg_text(call.input, "command"));
    throw error_msg("unknown tool");
}

// Everything but the server is optional: source falls back to "journal", and the other texts to
// empty.
std::string read_logs(const TurnContext& ctx, const Json& args) {
    auto s = chat_server(ctx);
    servers::LogQuery q;
    q.source = arg_text(args, "source", "journal");
    q.target = arg_text(args, "target");
    q.lines = log_lines(args);
    q.filter = arg_text(args, "filter");
    q.since = arg_text(args, "since");
    std::string text = servers::fetch_logs(s, q);
    // Trimming serves only this test; log text with content is returned with its whitespace. The
    // placeholder lets the model tell an empty log from a lost answer.
    if (trim_unicode(text).empty()) return "(no log lines)";
    return text;
}

std::string first_paths(const std::vector<std::string>& paths) {
    if (paths.empty()) return "";
    // The smaller of the two sizes keeps the end iterator inside the list: 200 paths give the
    // first 80, and 3 give all 3. The count line in deploy_tool still reports the full number.
    std::vector<std::string> shown(paths.begin(), paths.begin() + std::min(paths.size(), kDeployPathsShown));
    return join_lines(shown);
}

// Preview and real deployment take the same path through run_deploy and differ in plan_only, which
// also decides the heading and whether the run is logged. The project comes from the pin, and each
// run gets an id of its own.
std::string deploy_tool(const TurnContext& ctx, const ToolCall& call) {
    auto pin = chat_project_pin(ctx);
    if (!pin) throw error_msg("project is not pinned to a server");
    const bool plan_only = call.name == "deploy_preview";
    deploy::DeployPlan plan = deploy::run_deploy(ctx.st, sessions_of(ctx), pin->project_id, new_uuid(), plan_only);
    if (!plan_only)
        log_activity(ctx.st, "warning", "ai", "AI redeployed project to " + plan.remote_root,
                     arg_text(call.input, "reason"));
    return join_lines({
        plan_only ? "DEPLOY PREVIEW (nothing changed)" : "DEPLOY FINISHED SUCCESSFULLY",
        "local: " + plan.local_root,
        "remote: " + plan.remote_root,
        fmt::format("{} changed, {} to delete, {} unchanged", plan.upload.size(), plan.del.size(), plan.unchanged),
        "--- changed ---",
        first_paths(plan.upload),
        "--- delete ---",
        first_paths(plan.del),
    });
}

std::string project_services(const TurnContext& ctx) {
    auto pin = chat_project_pin(ctx);
    if (!pin) throw error_msg("project is not pinned to a server");
    throw error_msg("service detection is not available in this build");
}

// Folds only A to Z, so other letters have to match byte for byte. The sizes are compared first
// because this form of std::equal reads as many characters from b as a has.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

}  // namespace

// Shared by the file tools and run_command, so both work from the same folder; an empty path asks
// for the root itself. An empty root counts as "/".
std::string remote_full_path(const TurnContext& ctx, const std::string& path) {
    const std::string base = ctx.conversation.remote_root.empty() ? "/" : ctx.conversation.remote_root;
    return deploy::resolve_remote_path(base, path);
}

// A file reads "src/main.cpp  (120 bytes)"; a folder gets a "/" after its path so that the model
// can tell the two apart.
std::string file_entry_line(const projects::FileEntry& e) {
    return fmt::format("{}{}  ({} bytes)", e.path, e.is_dir ? "/" : "", e.size);
}

std::string search_hit_line(const projects::SearchHit& h) { return fmt::format("{}:{}: {}", h.path, h.line, h.text); }

// Accepts a name as a model may write it, in backticks or in other letter case. The result points
// into the given list and is valid only while that list lives unchanged; null means no match.
const ext::SelectedSkill* find_skill(const std::vector<ext::SelectedSkill>& skills, std::string_view name) {
    std::string_view n = trim_unicode(name);
    while (!n.empty() && n.front() == '`') n.remove_prefix(1);
    while (!n.empty() && n.back() == '`') n.remove_suffix(1);
    // A full pass for the exact id comes first, so that it wins over an earlier skill whose
    // display name happens to match.
    for (const auto& s : skills)
        if (s.id == n) return &s;
    for (const auto& s : skills)
        if (ascii_iequal(s.name, n) || ascii_iequal(s.id, n)) return &s;
    return nullptr;
}

std::string run_builtin_tool(const TurnContext& ctx, const ToolCall& call) {
    const std::string& name = call.name;
    if (name == "project_services") return project_services(ctx);
    if (name == "deploy_preview" || name == "deploy_project") return deploy_tool(ctx, call);
    if (name == "read_logs") return read_logs(ctx, call.input);
    // A missing location means local, but an unknown one such as "server" is not guessed at: it
    // reaches the error at the end.
    const std::string location = arg_text(call.input, "location", "local");
    const std::string path = arg_text(call.input, "path", ".");
    if (location == "remote") return remote_file_tool(ctx, call, path);
    if (location == "local") {
        try {
            return local_file_tool(ctx, call, path);
        } catch (const AppError& e) {
            // A link that leads out of the project must not tell the model where it leads: the denial
            // names the path as the model wrote it.
            static const std::string kOutside = " is outside the project folder";
            // The size test guards the subtraction, which would wrap for a shorter text. With the
            // path "notes", a detail of "/home/x/notes is outside the project folder" becomes
            // "notes is outside the project folder"; other denials pass through unchanged.
            const std::string& d = e.detail();
            if (e.kind() == AppError::Kind::AccessDenied && d.size() >= kOutside.size() &&
                d.compare(d.size() - kOutside.size(), kOutside.size(), kOutside) == 0)
                throw AppError::access_denied(path + kOutside);
            throw;
        }
    }
    throw error_msg("invalid location");
}

}  // namespace th::ai
