#pragma once
// A plugin's command tool run once for one call of the model: the program inside the plugin folder
// or on PATH, the input on standard input, in THB_TOOL_ARGS and in "{{name}}" arguments, and the
// result text made of the exit code and both outputs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/child.hpp"
#include "core/json.hpp"
#include "ext/services.hpp"

namespace th::ai {

// Each output stream keeps this much; the model sees far less of it anyway.
inline constexpr std::size_t kPluginOutputKeep = 4u << 20;

// The tool's time limit: its timeout between 1 and 1800 seconds, else 120.
std::chrono::seconds plugin_tool_limit(const ext::ToolSpec& spec);

// Working folder, environment (the tool's env, then THB_PLUGIN_DIR, CLAUDE_PLUGIN_ROOT, THB_TOOL_NAME,
// THB_PROJECT_ROOT and, below 30,000 bytes, THB_TOOL_ARGS) of the tool's process.
void configure_plugin_command(ChildSpec& cmd, const ext::ToolSpec& spec, const std::filesystem::path& plugin_dir,
                              const std::optional<std::filesystem::path>& project, const std::string& args_text);

// The result text; AppError when the program is outside the plugin folder ("./..."), cannot start
// ("<program>: <os error>") or runs past its limit ("tool <name> timed out"). `limit` replaces the
// tool's own limit (tests).
std::string run_plugin_tool(const ext::ToolSpec& spec, const std::filesystem::path& plugin_dir,
                            const std::optional<std::filesystem::path>& project, const Json& input,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace th::ai
