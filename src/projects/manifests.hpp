#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace th::projects {

// The package manifests of a project folder as one JSON object, one key per manifest that could be
// read ("cargo", "composer", "go", "npm", "pip", "pubspec"); keys of every object inside are sorted.
// Missing, unreadable or unparsable manifests are left out; nothing here fails.
Json read_manifests(const std::filesystem::path& dir);

// "pnpm", "yarn", "bun" or "npm", told by the lock file present in the folder.
std::string detect_package_manager(const std::filesystem::path& dir);

// One line of go.mod is a direct requirement: it begins with a tab and is not marked "// indirect".
bool is_direct_go_require(std::string_view line);

// A manifest's whole text when it is a regular file that reads as valid UTF-8. Files past a generous
// cap count as unreadable, so a stray huge file cannot exhaust memory.
std::optional<std::string> read_manifest_text(const std::filesystem::path& file);

// A copy of the value with the keys of every object, at every depth, in ascending byte order.
Json sort_keys_deep(const Json& v);

}  // namespace th::projects
