/*
 * Finds the installed "claude" or "gemini" program, checks that it is the expected tool, and runs
 * it as a child process for a chat turn, a connection test or a login. In a turn, run_cli feeds
 * the prompt to standard input and reads standard output line by line; parse_cli_line turns each
 * line into events and map_cli_event passes them to the sink. CliState carries the session id,
 * cost and result from line to line, while the sink remembers open tool calls so that a later
 * result finds its name and input. The program is located and probed before each run and test, and
 * both build their command through run_spec.
 */
#include "ai/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"
#include "projects/services.hpp"

namespace th::ai {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// Taken out of the child's environment by cli_command. Otherwise a key, address or model set for
// the parent process would reach the tool and could override the account and model chosen in the
// provider.
constexpr const char* kRemovedVars[] = {
    "ANTHROPIC_API_KEY",          "ANTHROPIC_AUTH_TOKEN",           "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",            "ANTHROPIC_SMALL_FAST_MODEL",     "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL"};

constexpr std::size_t kStderrKeep = 8000;

// The error_code form makes a missing or unreadable path count as "no" instead of throwing in the
// middle of a search.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The file test comes first because folders usually carry the execute bit too, and access alone
// would accept them.
bool is_executable_file(const fs::path& p) {
    return is_file(p) && ::access(p.c_str(), X_OK) == 0;
}

std::string trimmed(std::string_view s) {
    return std::string(trim_unicode(s));
}

// A missing key or a value that is not a string reads as empty. The contains test has to come
// before the lookup, because operator[] on a const Json must not be used with an absent key.
std::string text_option(const AiProvider& p, const char* key) {
    if (p.options.is_object() && p.options.contains(key) && p.options[key].is_string())
        return p.options[key].get<std::string>();
    return {};
}

// Tells an absent option from an empty one, which text_option cannot do; callers use it to decide
// whether a default applies.
bool has_text_option(const AiProvider& p, const char* key) {
    return p.options.is_object() && p.options.contains(key) && p.options[key].is_string();
}

// The program's own "<path>: <cause>" start error as "cannot start <path>: <cause>".
AppError start_error(const AppError& e) {
    return error_msg("cannot start " + e.detail());
}

// Shared by streamed runs, the plain-text retry and the connection test, so they use the same
// account folder and cleaned environment. Throws before anything is started when the account
// folder is not a full path.
ChildSpec run_spec(const AiProvider& p, const fs::path& program, const std::optional<fs::path>& cwd,
                   const std::optional<std::string>& resume, bool stream) {
    ChildSpec spec = cli_command(program);
    if (auto dir = cli_config_dir(p)) {
        // A folder saved before it had to be a full path: made and used in whatever folder the program
        // happens to run in, it would be another account at each start.
        projects::check_path_text(*dir);
        // front() is allowed here because cli_config_dir never returns an empty string. A saved
        // "accounts/a" ends in PATH_NOT_ABSOLUTE.
        if (dir->front() != '/')
            throw error_code(codes::PATH_NOT_ABSOLUTE, lossy_utf8(*dir) + " (the account folder of " + p.name + ")");
        std::error_code ec;
        fs::create_directories(*dir, ec);
        spec.extra_env["CLAUDE_CONFIG_DIR"] = *dir;
    }
    spec.cwd = cwd;
    spec.args = build_cli_args(p, resume, stream);
    return spec;
}

// Keeps the first 8000 bytes of the error output while reading all of it, so the tool never blocks
// on a full pipe.
class StderrCollector {
  public:
    explicit StderrCollector(int fd) : fd_(fd) {
        thread_ = std::thread([this] {
            LineReader reader(fd_);
            std::string line;
            while (!stop_) {
                // The short deadline brings the loop back to stop_ at least about every 100 ms,
                // even while the tool writes nothing.
                auto s = reader.next(line, clock::now() + std::chrono::milliseconds(100));
                if (s == LineReader::Status::End) break;
                // The size is tested before the line is added, so the last line is kept whole:
                // 7990 bytes and a line of 100 give 8091 with the newline. Later lines are still
                // read, just not stored.
                if (s == LineReader::Status::Line && text_.size() < kStderrKeep) text_ += lossy_utf8(line) + "\n";
            }
            done_ = true;
        });
    }
    // Joins the thread also when run_cli leaves by an exception; destroying a std::thread that is
    // still joinable would end the whole program.
    ~StderrCollector() { finish(); }
    // Stops reading; what was collected.
    std::string finish(std::chrono::milliseconds grace = std::chrono::milliseconds(500)) {
        // After the first call the thread is no longer joinable, so a second call, such as the
        // destructor's, just returns the same text.
        if (thread_.joinable()) {
            // The child has ended: what it wrote is in the pipe; give the reader a moment to reach
            // the end before it is stopped.
            auto until = clock::now() + grace;
            while (!ended_() && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Needed when the end never comes, for example because a process the tool left behind
            // still holds the pipe open.
            stop_ = true;
            thread_.join();
        }
        return text_;
    }

  private:
    bool ended_() const { return done_; }
    int fd_;
    // Only the two flags are shared while the thread runs. text_ needs no lock, as finish reads it
    // after the join.
    std::atomic<bool> stop_{false}, done_{false};
    std::string text_;
    std::thread thread_;
};

}  // namespace

// Any kind other than "gemini-cli" gives "claude", so callers that need a strict check must test
// the kind themselves, as cli_status does.
std::string cli_program_name(std::string_view kind) {
    return kind == "gemini-cli" ? "gemini" : "claude";
}

std::string cli_install_hint(std::string_view kind) {
    return kind == "gemini-cli" ? "npm install -g @google/gemini-cli" : "npm install -g @anthropic-ai/claude-code";
}

// Trims outer white space first and the quotes second, so a path pasted with its quotes works:
// "/opt/claude" in quotes loses them. Spaces inside the quotes stay.
std::string clean_user_path(std::string_view path) {
    std::string_view s = trim_unicode(path);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

// Expands only "~" and "~/…". A form like "~bob/x" is left as typed, and run_spec then refuses it
// because it does not start with "/".
std::string account_folder(std::string_view typed) {
    std::string dir = clean_user_path(typed);
    if (dir == "~" || dir.rfind("~/", 0) == 0) dir = platform::expand_home(dir);
    return dir;
}

// The first hit wins, in this order: the user's own path, the PATH folders, npm's prefix, then two
// folders under the home. Nothing is executed here; whether the hit is the right tool is decided
// by probe_cli_version.
std::optional<fs::path> find_cli(std::string_view kind, std::string_view user_path) {
    std::string given = clean_user_path(user_path);
    // A given path that is no file or belongs to the desktop app is passed over without an error,
    // and the search goes on. It only has to be a file here, while the found candidates must also
    // be executable.
    if (!given.empty() && is_file(given) && !is_desktop_app_program(given)) return fs::path(given);
    std::string name = cli_program_name(kind);
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            auto colon = rest.find(':');
            // For the last entry colon is npos and substr takes the whole rest. "/a::/b" is walked
            // as "/a", "" and "/b".
            std::string_view dir = rest.substr(0, colon);
            // An empty entry would mean the current folder, which is nobody's install place.
            if (!dir.empty() && is_executable_file(fs::path(dir) / name)) return fs::path(dir) / name;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Usual npm and per-user install folders, for a process whose PATH does not include them.
    std::vector<fs::path> places;
    if (const char* prefix = std::getenv("NPM_CONFIG_PREFIX"); prefix && *prefix)
        places.push_back(fs::path(prefix) / "bin");
    if (auto home = platform::home_dir()) {
        places.push_back(*home / ".npm-global" / "bin");
        places.push_back(*home / ".local" / "bin");
    }
    for (const auto& dir : places)
        if (is_executable_file(dir / name)) return dir / name;
    return std::nullopt;
}

ChildSpec cli_command(const fs::path& program) {
    ChildSpec spec;
    spec.program = program.string();
    for (const char* v : kRemovedVars) spec.unset_env.emplace_back(v);
    // Both colour settings ask for plain output, as escape codes would get into the version line
    // and the JSON lines that are parsed later.
    spec.extra_env["NO_COLOR"] = "1";
    spec.extra_env["FORCE_COLOR"] = "0";
    return spec;
}

// Runs the program with "--version" and judges the first line only. For claude-cli it must contain
// "Claude Code"; for the other kind it must begin with a digit, so "0.9.1" passes and "v0.9.1"
// does not. No answer in time counts as NOT_A_CLI, while a failed start keeps its own error.
std::string probe_cli_version(std::string_view kind, const fs::path& program, std::chrono::milliseconds limit) {
    ChildSpec spec = cli_command(program);
    spec.args = {"--version"};
    ChildResult r;
    try {
        r = run_child(spec, "", limit, nullptr, 1u << 20);
    } catch (const AppError& e) {
        throw start_error(e);
    }
    if (r.timed_out) throw error_code(codes::NOT_A_CLI, "--version did not answer");
    std::string out = lossy_utf8(r.out);
    // Without a newline find gives npos and the whole output is taken as the first line.
    std::string first = trimmed(std::string_view(out).substr(0, out.find('\n')));
    bool ok = kind == "claude-cli" ? first.find("Claude Code") != std::string::npos
                                   : !first.empty() && first[0] >= '0' && first[0] <= '9';
    if (!ok) throw error_code(codes::NOT_A_CLI, program.string());
    return first;
}

// Starts a process on each call, since the version is probed again and not remembered.
// CLI_NOT_FOUND means no candidate at all, NOT_A_CLI that one was found but did not answer as
// expected.
fs::path resolve_cli(std::string_view kind, std::string_view user_path, std::chrono::milliseconds limit) {
    auto program = find_cli(kind, user_path);
    if (!program) throw error_code(codes::CLI_NOT_FOUND);
    probe_cli_version(kind, *program, limit);
    return *program;
}

// Reports a missing or failing program inside the returned object; a bad kind is thrown. "install"
// is filled in all three outcomes, "path" and "version" only on success, "error" and "invalid"
// only after a failed probe.
Json cli_status(std::string_view kind, std::string_view user_path, std::chrono::milliseconds limit) {
    if (!is_cli_kind(kind)) throw error_msg("bad kind");
    std::string given = clean_user_path(user_path);
    Json ignored = nullptr;
    // Lets the caller see that the typed path was skipped by find_cli, even when another program
    // was found in its place.
    if (!given.empty() && is_desktop_app_program(given)) ignored = given;
    Json out = Json::object();
    auto program = find_cli(kind, user_path);
    if (!program) {
        out["found"] = false;
        out["ignoredOverride"] = ignored;
        out["install"] = cli_install_hint(kind);
        return out;
    }
    try {
        // The probe runs before any key is written, so when it throws the catch block starts from
        // an empty object and no success keys are left behind.
        std::string version = probe_cli_version(kind, *program, limit);
        out["found"] = true;
        out["ignoredOverride"] = ignored;
        out["install"] = cli_install_hint(kind);
        out["path"] = program->string();
        out["version"] = version;
    } catch (const AppError& e) {
        out["error"] = e.display();
        out["found"] = false;
        out["ignoredOverride"] = ignored;
        out["install"] = cli_install_hint(kind);
        out["invalid"] = program->string();
    }
    return out;
}

// No value means that CLAUDE_CONFIG_DIR is not set by run_spec. That covers other kinds, a missing
// option and one that is blank after trimming.
std::optional<std::string> cli_config_dir(const AiProvider& p) {
    if (p.kind != "claude-cli" || !has_text_option(p, "configDir")) return std::nullopt;
    std::string dir = account_folder(text_option(p, "configDir"));
    if (dir.empty()) return std::nullopt;
    return dir;
}

// Turns the provider's options into arguments; the prompt is not among them because it travels
// over standard input. A missing permission counts as "read", and an unknown one falls through to
// the same narrow default. For gemini-cli both resume and effort have no effect.
std::vector<std::string> build_cli_args(const AiProvider& p, const std::optional<std::string>& resume, bool stream) {
    std::string permission = has_text_option(p, "permission") ? text_option(p, "permission") : "read";
    std::string model = trimmed(p.model);
    std::vector<std::string> a;
    if (p.kind == "gemini-cli") {
        a = {"-p", "Follow the instructions given on standard input."};
        if (stream) a.insert(a.end(), {"--output-format", "stream-json"});
        if (!model.empty()) a.insert(a.end(), {"-m", model});
        a.push_back("--approval-mode");
        // "plan", "read" and unknown values all end up as "default" here, since only "full",
        // "edit" and "auto" have a counterpart.
        a.push_back(permission == "full" ? "yolo" : (permission == "edit" || permission == "auto") ? "auto_edit" : "default");
        return a;
    }
    a = {"-p"};
    // Claude Code accepts stream-json together with -p only when --verbose is given as well.
    if (stream)
        a.insert(a.end(), {"--output-format", "stream-json", "--verbose"});
    else
        a.insert(a.end(), {"--output-format", "text"});
    if (!model.empty()) a.insert(a.end(), {"--model", model});
    if (resume) a.insert(a.end(), {"--resume", *resume});
    if (has_text_option(p, "effort")) {
        std::string effort = text_option(p, "effort");
        // A value outside this list is dropped without an error, so the tool falls back on its own
        // effort setting instead of refusing to start.
        for (const char* e : {"low", "medium", "high", "xhigh", "max"})
            if (effort == e) a.insert(a.end(), {"--effort", effort});
    }
    if (permission == "full") {
        a.insert(a.end(), {"--permission-mode", "bypassPermissions"});
    } else if (permission == "auto" || permission == "plan") {
        a.insert(a.end(), {"--permission-mode", permission});
    } else if (permission == "edit") {
        // --allowedTools takes a list of any length, so the tool names stay at the end; an
        // argument put after them could be read as one more tool.
        a.insert(a.end(), {"--permission-mode", "acceptEdits", "--allowedTools", "Read", "Grep", "Glob", "LS",
                           "WebFetch", "WebSearch", "Edit", "MultiEdit", "Write", "NotebookEdit", "TodoWrite"});
    } else {
        a.insert(a.end(), {"--permission-mode", "default", "--allowedTools", "Read", "Grep", "Glob", "LS", "WebFetch",
                           "WebSearch", "TodoWrite"});
    }
    return a;
}

// Shortens a tool's input for display: "file_path" is repeated as "path", and long texts become a
// size note, so a 1200-byte "content" shows as "[1200 chars]". The number is the string's size in
// bytes, and 0 for a value that is not a string. Works on a copy, so the caller's input stays
// whole.
Json normalise_tool_args(const Json& input) {
    if (!input.is_object()) return input;
    Json out = input;
    if (out.contains("file_path")) out["path"] = out["file_path"];
    for (const char* key : {"content", "new_string", "old_string"})
        if (out.contains(key)) {
            std::size_t n = out[key].is_string() ? out[key].get_ref<const std::string&>().size() : 0;
            out[key] = "[" + std::to_string(n) + " chars]";
        }
    return out;
}

std::string content_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string out;
        // A flag and not out.empty(), because the first text may itself be empty: "" followed by
        // "a" must give a newline and then "a".
        bool first = true;
        for (const auto& e : v)
            if (e.is_object() && e.contains("text") && e["text"].is_string()) {
                if (!first) out += "\n";
                out += e["text"].get<std::string>();
                first = false;
            }
        return out;
    }
    // Anything else, such as an object or a number, is shown as its JSON text, so no output is
    // lost.
    return v.dump();
}

namespace {

std::string str_or(const Json& o, const char* key, std::string fallback) {
    if (o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
    return fallback;
}

Json member_or_null(const Json& o, const char* key) {
    return o.contains(key) ? o[key] : Json(nullptr);
}

CliEvent text_event(std::string text) {
    CliEvent e;
    e.text = std::move(text);
    return e;
}

CliEvent tool_use(std::string id, std::string name, Json input) {
    CliEvent e;
    e.kind = CliEvent::Kind::ToolUse;
    e.id = std::move(id);
    e.name = std::move(name);
    e.input = std::move(input);
    return e;
}

CliEvent tool_result(std::string id, std::string content) {
    CliEvent e;
    e.kind = CliEvent::Kind::ToolResult;
    e.id = std::move(id);
    e.text = std::move(content);
    return e;
}

// The pointer leads into rec, so it is valid only as long as rec lives unchanged. Content that is
// a plain string gives nullptr, and such a message then yields no events.
const Json* message_content(const Json& rec) {
    if (!rec.contains("message") || !rec["message"].is_object()) return nullptr;
    const Json& m = rec["message"];
    if (!m.contains("content") || !m["content"].is_array()) return nullptr;
    return &m["content"];
}

}  // namespace

// Understands two record shapes: Claude's, with blocks nested in message.content, and Gemini's,
// with "message", "tool_use" and "tool_result" at the top level. One line can give several events
// or none. Use one CliState for all lines of a run, since the text separator and the final result
// depend on earlier lines.
std::vector<CliEvent> parse_cli_line(const std::string& line, CliState& state) {
    std::vector<CliEvent> out;
    // The false turns exceptions off, so a line that is not JSON comes back as discarded. It is
    // then passed on as answer text with the newline that the line reader had removed.
    Json rec = Json::parse(line, nullptr, false);
    if (rec.is_discarded()) {
        if (!trim_unicode(line).empty()) out.push_back(text_event(line + "\n"));
        return out;
    }
    if (!rec.is_object()) return out;
    // Looked for in each record whatever its type; the last one seen wins.
    if (rec.contains("session_id") && rec["session_id"].is_string()) state.session_id = rec["session_id"].get<std::string>();
    std::string type = str_or(rec, "type", "");
    if (type == "user") {
        if (const Json* content = message_content(rec))
            for (const auto& e : *content)
                if (e.is_object() && str_or(e, "type", "") == "tool_result")
                    out.push_back(tool_result(str_or(e, "tool_use_id", ""), content_text(member_or_null(e, "content"))));
    } else if (type == "assistant") {
        if (const Json* content = message_content(rec))
            for (const auto& e : *content) {
                if (!e.is_object()) continue;
                std::string t = str_or(e, "type", "");
                if (t == "tool_use") {
                    out.push_back(tool_use(str_or(e, "id", ""), str_or(e, "name", "tool"), member_or_null(e, "input")));
                } else if (t == "text") {
                    std::string text = str_or(e, "text", "");
                    if (text.empty()) continue;
                    // Each block is a whole paragraph, so a blank line is put before all but the
                    // first: "A" and "B" arrive as "A", then "\n\nB". had_text lives in the state,
                    // so this also works across separate lines.
                    out.push_back(text_event(state.had_text ? "\n\n" + text : text));
                    state.had_text = true;
                }
            }
    } else if (type == "message") {
        std::string content = str_or(rec, "content", "");
        if (str_or(rec, "role", "") == "assistant" && !content.empty()) {
            // Unlike the blocks above, this content is passed on exactly as it comes, with no
            // separator added between pieces.
            out.push_back(text_event(content));
            state.had_text = true;
        }
    } else if (type == "tool_use") {
        out.push_back(tool_use(str_or(rec, "tool_id", ""), str_or(rec, "tool_name", "tool"),
                               member_or_null(rec, "parameters")));
    } else if (type == "tool_result") {
        out.push_back(tool_result(str_or(rec, "tool_id", ""), content_text(member_or_null(rec, "output"))));
    } else if (type == "result") {
        // No event is sent for the final result; it reaches the caller only through state.result,
        // so the sink does not receive the answer a second time.
        if (rec.contains("result") && rec["result"].is_string()) state.result = rec["result"].get<std::string>();
        if (rec.contains("total_cost_usd") && rec["total_cost_usd"].is_number())
            state.cost = rec["total_cost_usd"].get<double>();
        else
            state.cost.reset();
        if (rec.contains("is_error") && rec["is_error"] == true && state.result.empty())
            state.result = "ERROR: " + str_or(rec, "subtype", "error");
    } else if (type == "error") {
        std::string message = rec.contains("message") && rec["message"].is_string() ? rec["message"].get<std::string>()
                                                                                      : rec.dump();
        out.push_back(text_event("\n\nERROR: " + message + "\n"));
    }
    return out;
}

// Sends one event to the sink. A call is remembered in sink.pending under its id, because the
// result that follows carries only the id and the output; a result without a known call goes out
// with an empty name and null arguments. Only results add to sink.steps, so a call that never
// finishes leaves no step.
void map_cli_event(CliEventSink& sink, const CliEvent& ev) {
    Json plugin = Json::object();
    plugin["name"] = sink.provider_name;
    if (ev.kind == CliEvent::Kind::Text) {
        sink.emit("delta", ev.text, std::nullopt);
        return;
    }
    if (ev.kind == CliEvent::Kind::ToolUse) {
        // The raw input is stored, and shortened separately for the event here and for the step
        // later.
        sink.pending[ev.id] = {ev.name, ev.input};
        plugin["tool"] = ev.name;
        Json data = Json::object();
        data["args"] = normalise_tool_args(ev.input);
        data["id"] = ev.id;
        data["name"] = ev.name;
        data["plugin"] = plugin;
        sink.emit("tool_call", std::nullopt, data);
        return;
    }
    std::string name;
    Json input = nullptr;
    if (auto it = sink.pending.find(ev.id); it != sink.pending.end()) {
        name = it->second.first;
        input = it->second.second;
    }
    plugin["tool"] = name;
    Json data = Json::object();
    data["approved"] = true;
    data["id"] = ev.id;
    data["name"] = name;
    data["output"] = truncate_output(ev.text, 4000);
    data["plugin"] = plugin;
    sink.emit("tool_result", std::nullopt, data);
    Json step = Json::object();
    step["approved"] = true;
    step["args"] = normalise_tool_args(input);
    step["name"] = name;
    // The step keeps at most about half of what the live event shows: 2000 against 4000.
    step["output"] = truncate_output(ev.text, 2000);
    step["plugin"] = plugin;
    sink.steps.push_back(step);
}

namespace {

// The code and the tool's own words are joined by "::", so the fixed part can be told from the
// text after it.
AppError login_or_error(const std::string& stderr_text, std::size_t cut) {
    return error_msg(std::string(codes::CLI_LOGIN_OR_ERROR) + "::" + truncate_output(trimmed(stderr_text), cut));
}

AppError timed_out() {
    return error_msg("CLI turn timed out (60 min)");
}

// The plain-text repetition of a gemini-cli too old for the streaming option.
bool plain_text_retry(const CliRun& run, const fs::path& program, CliState& state, clock::duration left) {
    // Same provider and folder, but without streaming and without a session to resume.
    ChildSpec spec = run_spec(run.provider, program, run.cwd, std::nullopt, false);
    ChildResult r;
    try {
        // Gets only the time the first attempt left over, so both together stay within one run
        // limit: of 60 minutes with 2 used, 58 remain.
        r = run_child(spec, run.prompt, std::chrono::duration_cast<std::chrono::milliseconds>(left), run.cancel.get());
    } catch (const AppError& e) {
        throw error_msg(e.detail());
    }
    if (r.cancelled) throw error_code(codes::CANCELLED);
    if (r.timed_out) throw timed_out();
    if (r.write_error) throw AppError::io(*r.write_error);
    // Plain output holds no records, so the whole trimmed text is the answer and goes to the sink
    // as a single event.
    state.result = trimmed(lossy_utf8(r.out));
    if (run.sink) map_cli_event(*run.sink, text_event(state.result));
    return r.code == 0;
}

}  // namespace

// Runs one turn and returns what was gathered, or throws on cancel, timeout, a failed start, a
// failed write to the tool or an empty failed run. The sink may be null; the answer is then found
// only in the returned state. For these kinds base_url holds the user's path to the program.
CliState run_cli(const CliRun& run, const CliLimits& limits) {
    const AiProvider& p = run.provider;
    fs::path program = resolve_cli(p.kind, p.base_url, limits.probe);
    ChildSpec spec = run_spec(p, program, run.cwd, run.resume, true);
    std::unique_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start(spec);
    } catch (const AppError& e) {
        throw start_error(e);
    }
    // The feeder and the collector both work on the child, which is declared before them. Locals
    // are destroyed in reverse order, so the two end before the child does, also when check
    // throws.
    StdinFeeder feeder(*child, run.prompt);
    StderrCollector errors(child->stderr_fd());
    CliState state;
    std::string buffer;
    LineReader reader(child->stdout_fd());
    auto start = clock::now();
    // Called before each read and during the wait for the exit. It ends the whole process group,
    // so that commands started by the tool do not go on running after a Stop or a timeout.
    auto check = [&] {
        if (run.cancel && run.cancel->load()) {
            child->kill_group();
            throw error_code(codes::CANCELLED);
        }
        if (clock::now() - start > limits.run) {
            child->kill_group();
            throw timed_out();
        }
    };
    std::string line;
    for (;;) {
        check();
        // Waits one tick at most, so a silent tool cannot delay the cancel and time checks for
        // longer than that.
        auto s = reader.next(line, clock::now() + limits.tick);
        if (s == LineReader::Status::Timeout) continue;
        if (s == LineReader::Status::End) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const auto& ev : parse_cli_line(lossy_utf8(line), state)) {
            // Collects the streamed text as a substitute answer for a tool that sends no final
            // result record.
            if (ev.kind == CliEvent::Kind::Text) buffer += ev.text;
            if (run.sink) map_cli_event(*run.sink, ev);
        }
    }
    // The end of standard output does not prove that the process has exited, so cancel and time
    // limit stay in force while waiting.
    while (!child->try_wait()) {
        check();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::optional<int> code = child->exit_code();
    if (auto failed = feeder.finish()) throw AppError::io(*failed);
    // Comes after the child's exit on purpose: the collector then only has to drain what is left
    // in the pipe.
    std::string stderr_text = errors.finish();
    if (state.result.empty()) state.result = trimmed(buffer);
    // Any text counts as an answer, even with a non-zero exit code. An empty answer is accepted
    // only with code 0; an unset code does not equal 0.
    if (!state.result.empty() || code == 0) return state;
    // An error that names the option is taken as a sign that this version does not know
    // --output-format, so the turn is repeated without it.
    if (p.kind == "gemini-cli" && stderr_text.find("output-format") != std::string::npos) {
        auto left = limits.run - (clock::now() - start);
        if (plain_text_retry(run, program, state, left)) return state;
    }
    throw login_or_error(stderr_text, 1200);
}

// Asks for a one-word reply in plain text, outside any project folder or session. The wording of
// the reply is not compared; exit code 0 and some text are enough.
std::string test_cli_provider(const AiProvider& p, const CliLimits& limits) {
    fs::path program = resolve_cli(p.kind, p.base_url, limits.probe);
    ChildSpec spec = run_spec(p, program, std::nullopt, std::nullopt, false);
    ChildResult r;
    try {
        r = run_child(spec, "Reply with exactly: OK", limits.test);
    } catch (const AppError& e) {
        throw start_error(e);
    }
    if (r.timed_out) throw error_msg("CLI did not answer in 3 minutes");
    if (r.write_error) throw AppError::io(*r.write_error);
    std::string reply = trimmed(lossy_utf8(r.out));
    if (r.code == 0 && !reply.empty()) return truncate_output(reply, 400);
    // Joins both outputs, since the cause of a failure may have been printed on either.
    throw login_or_error(reply + "\n" + lossy_utf8(r.err), 800);
}

// Opens the tool in a terminal window so the user can log in there. The program is only located,
// not probed, and the started terminal is not waited for.
void open_cli_login(const std::string& kind, const std::string& path, const std::string& config_dir) {
    auto program = find_cli(kind, path);
    if (!program) throw error_code(codes::CLI_NOT_FOUND);
    // find_cli makes this test on the typed path only, so a program found through PATH has to be
    // tested here.
    if (is_desktop_app_program(*program)) throw error_code(codes::NOT_A_CLI, program->string());
    std::map<std::string, std::string> env;
    std::string dir = account_folder(config_dir);
    // The login must use the same folder that run_spec later hands to the tool, or the account
    // would be stored where the turns do not look.
    if (kind == "claude-cli" && !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        env["CLAUDE_CONFIG_DIR"] = dir;
    }
    // The program and "/login" travel as arguments of the fixed script, never as part of it.
    std::vector<std::string> args = {"-e", "sh", "-c", "\"$0\" \"$@\"; exec \"${SHELL:-sh}\"", program->string()};
    // After sh -c and its script the next word becomes $0 and the rest "$@", so this runs as
    // "<program> /login". The shell started afterwards keeps the window open when the tool ends.
    if (kind == "claude-cli") args.push_back("/login");
    platform::start_detached(platform::terminal_program(), args, std::nullopt, false, env);
}

}  // namespace th::ai
