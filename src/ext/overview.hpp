#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/plugin.hpp"
#include "ext/root.hpp"

namespace th::ext {

// Installed plugins (folders not starting with '.'), by lower-cased name, stable.
std::vector<PluginRecord> list_plugins(ExtEnv env);
bool plugin_has_entry(const PluginRecord& plugin, const std::string& name);
// {root, rules, skills, plugins} for the extensions page.
Json ext_overview(ExtEnv env);
// The folder to show for ext_open (created when missing).
std::filesystem::path ext_open_target(ExtEnv env, const std::string& kind, const std::optional<std::string>& id);

// {"errors", "tools"} of one installed plugin: its own problems and tools, then each MCP server
// started once (one after another) and listed.
Json plugin_test(ExtEnv env, const std::string& id, const struct McpLimits& limits);

}  // namespace th::ext
