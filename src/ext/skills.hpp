#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/plugin.hpp"
#include "ext/root.hpp"
#include "ext/state.hpp"

namespace th::ext {

struct FrontMatter {
    std::string name, description, body;
};

FrontMatter parse_front_matter(std::string_view text);
// Lower-case ASCII letters, digits and single '-', at most 60 characters; "ext-" and 8 random hex
// digits when nothing is left.
std::string slugify(std::string_view name);
// Files of a skill folder relative to it ("/" separators), sorted; at most 200, five levels deep,
// the skill file itself left out.
std::vector<std::string> list_skill_files(const std::filesystem::path& folder);

struct SkillInfo {
    std::string id, name, description;
    std::filesystem::path path;
    std::optional<std::string> plugin_id, plugin_name;
    std::vector<std::string> files;
    uint64_t size = 0;
    ExtState state;
    Json source;  // provenance record or null
    Json to_json() const;
};

// The folder of a skill id: an own skill "<id>" or a plugin's "<pluginId>/<folder>". Throws
// "plugin not found", "skill not found" or ACCESS_DENIED "invalid extension id".
std::filesystem::path resolve_skill_dir(ExtEnv env, const std::string& id);
std::optional<SkillInfo> build_skill_info(const std::filesystem::path& folder, const std::string& id,
                                          const PluginRecord* plugin, ExtState state);
// Own skills by name, then the skills of the given plugins in their order.
std::vector<SkillInfo> list_skills(ExtEnv env, const std::vector<PluginRecord>& plugins);

std::string create_skill(ExtEnv env, const std::string& name, const std::string& description,
                         const std::string& body);
std::string read_skill(ExtEnv env, const std::string& id);
void write_skill(ExtEnv env, const std::string& id, const std::string& content);

// The provenance file of an installed folder as JSON (all eleven keys), or null when missing or
// unreadable.
Json read_provenance_json(const std::filesystem::path& folder);

}  // namespace th::ext
