#pragma once
// The AI coding command-line tools a provider can stand for: finding and checking the program, its
// command line, one run with the prompt on standard input and its JSON-lines output read as it comes,
// and the mapping of what it reports to the conversation's events.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/providers.hpp"
#include "core/child.hpp"
#include "core/json.hpp"

namespace th::ai {

// Time limits of the driver; tests shorten them.
struct CliLimits {
    std::chrono::milliseconds probe{30'000};         // "--version"
    std::chrono::milliseconds run{3'600'000};        // one chat turn or one-shot answer
    std::chrono::milliseconds test{180'000};         // the connection test
    std::chrono::milliseconds tick{400};             // longest wait for a line between cancel checks
};

std::string cli_program_name(std::string_view kind);
std::string cli_install_hint(std::string_view kind);
// The user's path trimmed and stripped of surrounding double quotes.
std::string clean_user_path(std::string_view path);
// An account folder as the user typed it: cleaned as above, and a leading "~/" (or "~" alone) read as
// the profile folder, as for a server's key file. Empty when none is given.
std::string account_folder(std::string_view typed);

// The program of a kind: the user's path when it names an existing file outside a desktop
// application, else the first executable file of that name on PATH, in $NPM_CONFIG_PREFIX/bin,
// ~/.npm-global/bin and ~/.local/bin. Never fails.
std::optional<std::filesystem::path> find_cli(std::string_view kind, std::string_view user_path);
// The version text of the program, or AppError ("NOT_A_CLI::--version did not answer",
// "NOT_A_CLI::<output or path>", "cannot start <path>: <cause>").
std::string probe_cli_version(std::string_view kind, const std::filesystem::path& program,
                              std::chrono::milliseconds limit);
// find_cli then the probe: "CLI_NOT_FOUND" or the probe's error.
std::filesystem::path resolve_cli(std::string_view kind, std::string_view user_path, std::chrono::milliseconds limit);
// {found, path|invalid, version|error, install, ignoredOverride} of the provider settings.
Json cli_status(std::string_view kind, std::string_view user_path, std::chrono::milliseconds limit);

// The program itself with the model-provider variables removed and colour output off; the child leads
// its own process group.
ChildSpec cli_command(const std::filesystem::path& program);
// The Claude Code account folder named by the provider's options ("configDir"), for claude-cli only,
// read by account_folder. A run refuses one that is no full path (PATH_NOT_ABSOLUTE).
std::optional<std::string> cli_config_dir(const AiProvider& p);
std::vector<std::string> build_cli_args(const AiProvider& p, const std::optional<std::string>& resume, bool stream);

struct CliState {
    std::optional<double> cost;
    std::string result;
    std::optional<std::string> session_id;
    bool had_text = false;
};

struct CliEvent {
    enum class Kind { Text, ToolUse, ToolResult } kind = Kind::Text;
    std::string text;  // Text: the piece; ToolResult: the content
    std::string id, name;
    Json input;
};

Json normalise_tool_args(const Json& input);
std::string content_text(const Json& v);
std::vector<CliEvent> parse_cli_line(const std::string& line, CliState& state);

// What the chat turn hands a run to show the tool's progress.
struct CliEventSink {
    std::function<void(const std::string& kind, const std::optional<std::string>& text, const std::optional<Json>& data)>
        emit;
    std::string provider_name;
    std::map<std::string, std::pair<std::string, Json>> pending;
    Json steps = Json::array();
};
void map_cli_event(CliEventSink& sink, const CliEvent& ev);

// One run of the tool: prompt on standard input, output read line by line until it ends, then the
// exit. Fails with "CANCELLED", "CLI turn timed out (60 min)", "CLI_LOGIN_OR_ERROR::<stderr>" and the
// start errors; gemini-cli that refuses the streaming option is run once more in plain text.
struct CliRun {
    const AiProvider& provider;
    std::string prompt;
    std::filesystem::path cwd;
    std::optional<std::string> resume;
    std::shared_ptr<std::atomic<bool>> cancel;  // may be null
    CliEventSink* sink = nullptr;
};
CliState run_cli(const CliRun& run, const CliLimits& limits);

// The connection test through the tool: its trimmed reply cut at 400 bytes.
std::string test_cli_provider(const AiProvider& p, const CliLimits& limits);

// Opens a console in which the tool runs for the user to sign in ("/login" for claude-cli).
void open_cli_login(const std::string& kind, const std::string& path, const std::string& config_dir);

}  // namespace th::ai
