#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/child.hpp"
#include "core/json.hpp"

namespace th::ext {

// A command-line tool a plugin offers to the assistant.
struct ToolSpec {
    std::string name, description;
    Json input_schema;  // always an object after load_plugin
    std::string command;
    std::vector<std::string> args;
    std::optional<uint64_t> timeout;  // seconds
    std::map<std::string, std::string> env;
};

// A stdio MCP server of a plugin; command, args and env values already expanded.
struct McpServerSpec {
    std::string name, command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

struct PluginRecord {
    std::string id;
    std::filesystem::path path;
    std::string name, version, description, author;
    std::string instructions;
    std::vector<ToolSpec> tools;
    std::vector<McpServerSpec> mcp_servers;
    std::vector<std::filesystem::path> skill_folders;  // each once, sorted by path
    std::vector<std::string> errors;                   // in the order met
};

std::optional<std::filesystem::path> find_plugin_manifest(const std::filesystem::path& folder);
bool is_plugin_folder(const std::filesystem::path& folder);
// None for a folder that is not a plugin folder; otherwise a record, its problems in `errors`.
std::optional<PluginRecord> load_plugin(const std::filesystem::path& folder);
std::vector<McpServerSpec> parse_mcp_servers(const Json& value, const std::filesystem::path& plugin_dir,
                                             std::vector<std::string>& errors);

// Fills ${CLAUDE_PLUGIN_ROOT}, ${PLUGIN_DIR}, ${THB_PLUGIN_DIR} (the plugin folder), ${PROJECT_ROOT}
// (the project folder or empty) and then ${NAME} / ${NAME:-default} from the environment (names are
// case-sensitive). A self-referencing value stops after 10,000 replacements or at 1 MiB, answering the
// text reached so far.
std::string expand_placeholders(const std::string& text, const std::filesystem::path& plugin_dir,
                                const std::optional<std::filesystem::path>& project_dir);

// The process of a plugin tool or MCP server: the program with its arguments, no interpreter between.
ChildSpec program_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace th::ext
