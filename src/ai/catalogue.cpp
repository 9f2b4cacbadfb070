/*
 * Builds the list of tool definitions a turn offers to the model. assemble_catalogue joins the
 * built-in groups that the turn's facts allow, drops the mutating ones in plan mode and puts the
 * extension tools last. Those extension records are made beforehand by command_tool_entry and
 * mcp_tool_entry, which draw their names from one shared UsedToolNames set; a separate set for
 * each plugin could hand out the same name twice. Schemas are written as plain nlohmann objects
 * and pass through object_schema, which fixes their key order.
 */
#include "ai/catalogue.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace th::ai {

namespace {

// The stem leaves three characters for a suffix: 57 plus "_2" makes 59 and 57 plus "_99" makes
// exactly 60.
constexpr std::size_t kNameMax = 60;
constexpr std::size_t kNameStem = 57;
// Applies to the MCP tool's own text before the "[Plugin … · MCP …]" prefix is added;
// kDescriptionCut is applied later, to prefix and text together.
constexpr std::size_t kMcpDescriptionCut = 2000;
constexpr std::size_t kDescriptionCut = 4000;

// Schemas are generic objects: built sorted, then kept in that order.
Json sorted(const nlohmann::json& v) {
    // nlohmann::json keeps object keys in a sorted map, so the dumped text is alphabetical at each
    // level: "properties", "required", "type". Parsing that text again carries the order over into
    // Json.
    return Json::parse(v.dump());
}

// Without a description the key is left out altogether, so str() gives just {"type":"string"}.
nlohmann::json str(const char* description = nullptr) {
    nlohmann::json p = {{"type", "string"}};
    if (description) p["description"] = description;
    return p;
}

Json object_schema(const nlohmann::json& properties, const std::vector<std::string>& required) {
    // Null properties, as the tools without arguments pass them, become an empty object, so the
    // schema still has a "properties" member of the right type.
    nlohmann::json s = {{"type", "object"}, {"properties", properties.is_null() ? nlohmann::json::object() : properties}};
    if (!required.empty()) s["required"] = required;
    return sorted(s);
}

// The mutating tools plan mode leaves out.
bool changes_something(const std::string& name) {
    // Compares exact built-in names, so a new mutating built-in has to be added here or plan mode
    // will go on offering it.
    return name == "write_file" || name == "run_command" || name == "deploy_project";
}

}  // namespace

// Works on the decoded text, where each character has one lead byte: that byte yields the "_" and
// the continuation bytes are skipped. "é.x" is the bytes C3 A9 2E 78 and becomes "__x". An
// underscore is not in the kept set but maps to itself.
std::string sanitize_tool_name_part(std::string_view text) {
    std::string out;
    std::string decoded = lossy_utf8(text);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(decoded[i]);
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out;
}

// Seed for a turn's set: pass the same set on to each entry function, because unique_tool_name
// avoids only the names it finds there.
UsedToolNames initial_used_tool_names() {
    return {"list_files", "read_file", "search_files", "write_file", "run_command", "use_skill", "read_skill_file"};
}

// "my.plugin" and "run" give "my_plugin__run", and asking again with the same set gives
// "my_plugin__run_2". Each call reserves a name, so call it once per tool.
std::string unique_tool_name(std::string_view first, std::string_view second, UsedToolNames& used) {
    // Sanitised names are ASCII, so characters are bytes here.
    std::string base = sanitize_tool_name_part(first) + "__" + sanitize_tool_name_part(second);
    // The cut can make two different long names equal; the loop below resolves that like any other
    // duplicate.
    std::string candidate = base.substr(0, kNameMax);
    // The suffix goes on the stem of the original base, not on the last candidate, so a third
    // claim ends in "_3" and not in "_2_3". A 70-character base gives 60 characters first, then 57
    // plus "_2".
    for (int n = 2; used.count(candidate); ++n) candidate = base.substr(0, kNameStem) + "_" + std::to_string(n);
    used.insert(candidate);
    return candidate;
}

std::vector<ToolDef> builtin_tool_defs(bool has_project, bool has_server) {
    if (!has_project && !has_server) return {};
    // Holds at least one entry, since the case with neither place has returned above. The model is
    // thus never offered a location the conversation lacks: with only a server the enum is
    // ["remote"].
    nlohmann::json where = nlohmann::json::array();
    if (has_project) where.push_back("local");
    if (has_server) where.push_back("remote");
    nlohmann::json location = {{"type", "string"},
                               {"enum", where},
                               {"description", "local = the project folder on this computer, remote = the connected server"}};
    return {
        {"list_files",
         "List files and folders in a directory. Paths are relative to the project root (local) or the remote app "
         "folder (remote); absolute paths are allowed for remote.",
         object_schema({{"location", location}, {"path", str("Directory path, '.' for root")}}, {"location", "path"})},
        {"read_file", "Read a text file.",
         object_schema({{"location", location}, {"path", str()}}, {"location", "path"})},
        {"search_files",
         "Search file contents for a text (case-insensitive literal). Returns matching lines with file and line "
         "numbers.",
         object_schema({{"location", location}, {"query", str()}, {"path", str("Optional sub folder")}},
                       {"location", "query"})},
        {"write_file",
         "Create or overwrite a text file with the full new content. The user must approve. Always write the "
         "COMPLETE file content.",
         object_schema({{"location", location},
                        {"path", str()},
                        {"content", str()},
                        {"reason", str("Short explanation shown to the user")}},
                       {"location", "path", "content"})},
        {"run_command",
         "Run a shell command (local: in the project folder; remote: on the server, in the app folder, as root if "
         "configured). The user must approve. Use for builds, tests, logs (journalctl, tail), service status, "
         "docker etc.",
         object_schema({{"location", location}, {"command", str()}, {"reason", str()}}, {"location", "command"})},
    };
}

// In these initialiser lists a list of name and value pairs becomes a JSON object, while the four
// plain strings after "enum" become an array. "target" is required even for the journal, where an
// empty string stands for all units.
ToolDef read_logs_tool_def() {
    return {"read_logs",
            "Read server logs (read-only). source: journal (systemd unit, target = unit name or empty for all), "
            "docker (target = container), pm2 (target = app), file (target = absolute log path). Optional filter = "
            "case-insensitive regex.",
            object_schema({{"source", {{"type", "string"}, {"enum", {"journal", "docker", "pm2", "file"}}}},
                           {"target", str()},
                           {"lines", {{"type", "integer"}, {"description", "default 200"}}},
                           {"filter", str()},
                           {"since", str("journal only, e.g. '1 hour ago'")}},
                          {"source", "target"})};
}

// Only deploy_project is removed in plan mode; the two read-only tools stay, and their null
// properties turn into an empty object schema.
std::vector<ToolDef> deploy_tool_defs() {
    return {
        {"project_services",
         "List the services/processes of the deployed project on its server (systemd, Docker, PM2, listening "
         "processes, nginx/apache sites) with status and ports. Read-only.",
         object_schema(nullptr, {})},
        {"deploy_preview",
         "Compare local project files with the deployed copy (SHA-256). Shows which files differ: use it to check "
         "if the server runs outdated code. Read-only, no changes.",
         object_schema(nullptr, {})},
        {"deploy_project",
         "Redeploy the local project to its server: runs the configured local pre-deploy commands, uploads changed "
         "files, runs the remote post-deploy commands. Use after fixing LOCAL files. The user must approve.",
         object_schema({{"reason", str("What was fixed and why a redeploy is needed")}}, {"reason"})},
    };
}

std::vector<ToolDef> skill_tool_defs() {
    return {
        {"use_skill",
         "Load an installed skill: returns its full instructions and the list of its files. Call it before a task "
         "that matches the skill.",
         object_schema({{"skill", str("Skill id from the SKILLS list")}}, {"skill"})},
        {"read_skill_file", "Read a file that belongs to a skill (templates, references, scripts).",
         object_schema({{"skill", str()}, {"path", str("Path relative to the skill folder")}}, {"skill", "path"})},
    };
}

// The offered name is built from the plugin's id, while the description shows its name. The
// description is kept whole here and is cut only in offered_tool_def. This kind of record carries
// the command spec and leaves mcp_index at its default.
ext::OfferedPluginTool command_tool_entry(const ext::PluginRecord& plugin, const ext::ExtState& state,
                                          const ext::ToolSpec& tool, UsedToolNames& used) {
    ext::OfferedPluginTool t;
    t.offered_name = unique_tool_name(plugin.id, tool.name, used);
    t.description = fmt::format("[Plugin {}] {}", plugin.name, tool.description);
    t.schema = tool.input_schema;
    t.plugin_name = plugin.name;
    t.tool_name = tool.name;
    t.auto_approve = state.auto_approve;
    t.command = tool;
    t.plugin_dir = plugin.path;
    return t;
}

// Unlike a command tool, the name starts with the slug of the plugin's name, and two servers of
// one plugin that share a tool name are told apart only by the numeric suffix. mcp_index is stored
// as a position, so the order of the turn's connections must not change afterwards.
ext::OfferedPluginTool mcp_tool_entry(const ext::PluginRecord& plugin, const ext::ExtState& state,
                                      const std::string& server_name, const ext::McpTool& tool,
                                      std::size_t mcp_index, UsedToolNames& used) {
    ext::OfferedPluginTool t;
    t.offered_name = unique_tool_name(ext::slugify(plugin.name), tool.name, used);
    t.description = fmt::format("[Plugin {} · MCP {}] {}", plugin.name, server_name,
                                truncate_output(tool.description, kMcpDescriptionCut));
    t.schema = tool.input_schema;
    t.plugin_name = plugin.name;
    t.tool_name = tool.name;
    t.auto_approve = state.auto_approve;
    t.plugin_dir = plugin.path;
    t.mcp_index = mcp_index;
    return t;
}

// Cuts only the copy the model reads; the record keeps its full description. The name must pass
// unchanged, as it is the one reserved in the used set.
ToolDef offered_tool_def(const ext::OfferedPluginTool& tool) {
    return {tool.offered_name, truncate_output(tool.description, kDescriptionCut), tool.schema};
}

std::vector<ToolDef> assemble_catalogue(const CatalogueFacts& f, const std::vector<ext::OfferedPluginTool>& ext_tools) {
    std::vector<ToolDef> out = builtin_tool_defs(f.has_project, f.has_server);
    if (f.has_server) out.push_back(read_logs_tool_def());
    // Takes its list by value, so the elements can be moved out of the temporary vectors.
    auto append = [&out](std::vector<ToolDef> more) {
        for (auto& t : more) out.push_back(std::move(t));
    };
    if (f.pinned) append(deploy_tool_defs());
    if (f.has_skills) append(skill_tool_defs());
    // Has to run before the extension tools are appended: plan mode filters built-in tools only,
    // and an extension tool must not be dropped for its name.
    if (f.plan) std::erase_if(out, [](const ToolDef& t) { return changes_something(t.name); });
    for (const auto& t : ext_tools) out.push_back(offered_tool_def(t));
    return out;
}

}  // namespace th::ai
