#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th::tools {

// How a catalogue row's package is installed and removed.
enum class PackageKind { None, Apt, Npm };

struct ToolRow {
    std::string id;
    std::string program;
    std::vector<std::string> probe_args;
    std::string category;
    PackageKind kind;
    std::string package;
    std::string homepage;  // empty when there is none
};

// The developer tools that are looked for, in the order they are answered.
const std::vector<ToolRow>& tool_catalogue();

// One ToolInfo (keys sorted): runs the row's program with its probe arguments (argv, no shell),
// installed when it ends with code 0 within `limit`; version = its first non-blank output line.
Json probe_tool(const ToolRow& row, std::chrono::milliseconds limit);

// Every row probed side by side, answered in catalogue order.
Json detect_tools(std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace th::tools
