#include "ai/turn.hpp"
#include "core/error.hpp"

namespace th::ai {

// Until the plugin tool runner exists a command tool cannot run.
std::string run_plugin_command_tool(const TurnContext&, const ext::OfferedPluginTool& tool, const Json&) {
    throw AppError::msg(tool.tool_name + ": plugin command tools are not available in this build");
}

}  // namespace th::ai
