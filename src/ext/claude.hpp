#pragma once
// What Claude Code has installed (its plugins, skills and marketplaces), shown and imported into the
// extensions folder. Nothing in Claude Code's own folder is ever written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/install.hpp"
#include "ext/market.hpp"

namespace th::ext {

struct ClaudeItem {
    std::string kind, key, name, description, version, path;
    bool enabled = true;
    std::optional<std::string> marketplace;
    bool installed = false;
    std::string app_id;
    std::vector<std::string> unsupported;
    Json to_json() const;
};

struct ClaudeScan {
    bool found = false;
    std::filesystem::path home;
    std::vector<ClaudeItem> items;
    std::vector<MarketRef> marketplaces;
    Json to_json() const;
};

// CLAUDE_CONFIG_DIR when it names an existing path, else ~/.claude when it exists.
std::optional<std::filesystem::path> find_claude_home();
ClaudeScan scan_claude_config(ExtEnv env);
// Installs the items whose "<kind>:<key>" is among keys; adds Claude Code's marketplaces to the list.
std::vector<InstallReport> claude_import(ExtEnv env, const std::vector<std::string>& keys, bool verify,
                                         const InstallOptions& opts = {});

}  // namespace th::ext
