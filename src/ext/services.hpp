#pragma once
// What the layers above may use of the extensions subsystem: the folder and its items, rules and
// states, the prompt context of a chat turn, plugin tools and the MCP client.
#include "core/command_registry.hpp"
#include "ext/claude.hpp"
#include "ext/context.hpp"
#include "ext/install.hpp"
#include "ext/market.hpp"
#include "ext/mcp.hpp"
#include "ext/overview.hpp"
#include "ext/plugin.hpp"
#include "ext/root.hpp"
#include "ext/rules.hpp"
#include "ext/skills.hpp"
#include "ext/state.hpp"
#include "ext/updates.hpp"

namespace th::ext {

// Folder, skills, rules, states, prompt preview, overview, plugin test, installs, marketplaces,
// the Claude Code import and updates.
void register_commands(CommandRegistry& r, ExtensionsRoot& root);

}  // namespace th::ext
