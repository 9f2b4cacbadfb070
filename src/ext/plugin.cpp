/*
 * Turns a plugin folder on disk into a PluginRecord. load_plugin finds the manifest, parses it
 * strictly into a Manifest, then gathers instructions, MCP servers, skill folders and tools from
 * the manifest, from files it names and from fixed places such as .mcp.json and skills/. Inside
 * the parser a breach of the contract travels as BadManifest, while file and JSON syntax trouble
 * travels as AppError; load_plugin turns both into lines of the record's errors, so one broken
 * part does not hide the others. Placeholders are expanded while MCP servers are parsed, whereas
 * tool commands and arguments are stored as written.
 */
#include "ext/plugin.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/error.hpp"
#include "core/text.hpp"
#include "ext/root.hpp"
#include "projects/services.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

// A manifest that breaks its contract; its text follows "plugin.json: ".
struct BadManifest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The wording bad_type puts after "invalid type: ". Scalars show their value, containers only
// their kind: the number 5 gives "number 5", an array just "sequence".
std::string type_name(const Json& v) {
    if (v.is_string()) return "string \"" + v.get<std::string>() + "\"";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number()) return "number " + v.dump();
    if (v.is_array()) return "sequence";
    if (v.is_object()) return "map";
    return "null";
}

[[noreturn]] void bad_type(const Json& v, const char* expected) {
    throw BadManifest("invalid type: " + type_name(v) + ", expected " + expected);
}

// Present and not null.
const Json* member(const Json& obj, const char* key) {
    // Makes an explicit null look the same as an absent key. Callers that must refuse null have to
    // test for it themselves, as read_tool does.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// One of several spellings of a key; two given together break the manifest.
const Json* alias(const Json& obj, std::initializer_list<const char*> keys) {
    const Json* found = nullptr;
    const char* first = nullptr;
    for (const char* k : keys) {
        // Presence is what counts here, not the value: {"input_schema": null, "parameters": {}} is
        // still a duplicate, although member() would treat the first as absent.
        if (obj.contains(k)) {
            if (first) throw BadManifest(std::string("duplicate field `") + k + "`");
            first = k;
            found = member(obj, k);
        }
    }
    return found;
}

// Absent and null both give nullopt; any other value that is not a string rejects the manifest.
std::optional<std::string> opt_text(const Json& obj, std::initializer_list<const char*> keys) {
    const Json* v = alias(obj, keys);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad_type(*v, "a string");
    return v->get<std::string>();
}

// Reads one entry of "tools". It throws BadManifest at the first problem, which makes load_plugin
// drop the whole manifest and not just this tool. Unknown keys are ignored.
ToolSpec read_tool(const Json& t) {
    if (!t.is_object()) bad_type(t, "struct ToolSpec");
    for (auto it = t.begin(); it != t.end(); ++it) {
        const std::string& k = it.key();
        bool nullable = k == "timeout" || k == "input_schema" || k == "inputSchema" || k == "parameters";
        bool known = nullable || k == "name" || k == "description" || k == "command" || k == "args" || k == "env";
        // Must run before the reads below: member() and opt_text() report null as absent, so a
        // null "args" would pass unnoticed and a null "name" would leave an empty optional to be
        // dereferenced.
        if (known && !nullable && it->is_null()) bad_type(*it, "a value");
    }
    ToolSpec s;
    if (!t.contains("name")) throw BadManifest("missing field `name`");
    if (!t.contains("command")) throw BadManifest("missing field `command`");
    // The dereference holds because the key is present and the loop above has refused null.
    s.name = *opt_text(t, {"name"});
    s.command = *opt_text(t, {"command"});
    s.description = opt_text(t, {"description"}).value_or("");
    if (const Json* a = member(t, "args")) {
        if (!a->is_array()) bad_type(*a, "a sequence");
        for (const auto& x : *a) {
            if (!x.is_string()) bad_type(x, "a string");
            s.args.push_back(x.get<std::string>());
        }
    }
    if (const Json* e = member(t, "env")) {
        if (!e->is_object()) bad_type(*e, "a map");
        for (auto it = e->begin(); it != e->end(); ++it) {
            if (!it->is_string()) bad_type(*it, "a string");
            s.env[it.key()] = it->get<std::string>();
        }
    }
    if (const Json* to = member(t, "timeout")) {
        // Whole numbers from zero up only: 30 passes, while -1, 2.5 and the text "30" are refused.
        if (!to->is_number_unsigned() && !(to->is_number_integer() && to->get<int64_t>() >= 0))
            bad_type(*to, "u64");
        s.timeout = to->get<uint64_t>();
    }
    const Json* schema = alias(t, {"input_schema", "inputSchema", "parameters"});
    // Any JSON type is accepted at this point; load_plugin later swaps whatever is not an object
    // for empty_schema().
    s.input_schema = schema ? *schema : Json();
    return s;
}

// The parsed manifest before any file it names is read. author, mcp_servers and skills stay raw
// JSON because each may take more than one shape; a null there means the key was not given.
struct Manifest {
    std::optional<std::string> name, version, description, instructions, instructions_file;
    Json author, mcp_servers, skills;
    std::vector<ToolSpec> tools;
};

// Stops at the first breach by throwing BadManifest, so no half-filled Manifest reaches the
// caller.
Manifest parse_manifest(const Json& j) {
    if (!j.is_object()) bad_type(j, "struct PluginManifest");
    Manifest m;
    m.name = opt_text(j, {"name"});
    m.version = opt_text(j, {"version"});
    m.description = opt_text(j, {"description"});
    m.instructions = opt_text(j, {"instructions"});
    m.instructions_file = opt_text(j, {"instructions_file", "instructionsFile"});
    if (const Json* a = member(j, "author")) m.author = *a;
    if (const Json* t = member(j, "tools")) {
        if (!t->is_array()) bad_type(*t, "a sequence");
        for (const auto& x : *t) m.tools.push_back(read_tool(x));
    }
    if (const Json* s = alias(j, {"mcp_servers", "mcpServers"})) m.mcp_servers = *s;
    if (const Json* s = member(j, "skills")) {
        // Only the outer shape is checked. Array elements that are not strings are passed over
        // later, when load_plugin collects its skill candidates.
        if (!s->is_string() && !s->is_array()) bad_type(*s, "a string or a sequence");
        m.skills = *s;
    }
    return m;
}

// Stands in for a missing or non-object schema, so that a tool record ends up with an object
// schema that lists no properties.
Json empty_schema() {
    return Json{{"properties", Json::object()}, {"type", "object"}};
}

Json parse_json_text(std::string text) {
    // Offset of the first byte after any leading UTF-8 byte order marks; two marks in a row give
    // 6. It grows only after a full three-byte match, so it cannot pass the end of the text.
    size_t bom = 0;
    while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
    try {
        return Json::parse(text.begin() + static_cast<std::ptrdiff_t>(bom), text.end());
    } catch (const Json::exception& e) {
        // Rethrown as AppError so that callers handle a syntax error and an unreadable file in the
        // same catch.
        throw AppError::json(e.what());
    }
}

std::string error_text(const AppError& e) {
    return fmt_app_error(e);
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` cannot
// loop. `from` must not be empty.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Follows links, and answers false for a missing or unreadable path because the error code is
// dropped.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

bool is_directory_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

// The components of a path compared one by one: the order skill folders are listed in.
bool path_less(const fs::path& a, const fs::path& b) {
    // Comparing components differs from comparing text: "a/b" sorts before "a-b" here because "a"
    // is less than "a-b", while as plain text "-" comes before "/".
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

std::optional<fs::path> find_plugin_manifest(const fs::path& folder) {
    // A plugin.json at the top wins; the one in .claude-plugin is looked at only when the first is
    // missing.
    if (is_regular(folder / "plugin.json")) return folder / "plugin.json";
    if (is_directory_at(folder / ".claude-plugin") && is_regular(folder / ".claude-plugin" / "plugin.json"))
        return folder / ".claude-plugin" / "plugin.json";
    return std::nullopt;
}

// A folder with nothing but .mcp.json counts too. load_plugin then works from an empty manifest
// and names the plugin after its folder.
bool is_plugin_folder(const fs::path& folder) {
    return find_plugin_manifest(folder) || is_regular(folder / ".mcp.json");
}

std::string expand_placeholders(const std::string& text, const fs::path& plugin_dir,
                                const std::optional<fs::path>& project_dir) {
    std::string s = text;
    std::string p = plugin_dir.string(), r = project_dir ? project_dir->string() : std::string();
    // The fixed names go first, so an environment variable of the same name cannot override them.
    // Only the exact spelling matches: "${PROJECT_ROOT:-x}" is left to the environment loop below.
    replace_all(s, "${CLAUDE_PLUGIN_ROOT}", p);
    replace_all(s, "${PLUGIN_DIR}", p);
    replace_all(s, "${THB_PLUGIN_DIR}", p);
    replace_all(s, "${PROJECT_ROOT}", r);
    constexpr int kMaxReplacements = 10'000;
    constexpr size_t kMaxSize = 1u << 20;
    for (int n = 0; n < kMaxReplacements && s.size() <= kMaxSize; ++n) {
        // Searching from the start each time means an inserted value is scanned again, so a
        // variable may refer to another one. That is also why the loop needs its two limits. The
        // size is tested before a replacement, so the last one may carry the text past 1 MiB.
        size_t open = s.find("${");
        if (open == std::string::npos) break;
        size_t close = s.find('}', open + 2);
        if (close == std::string::npos) break;
        std::string inner = s.substr(open + 2, close - open - 2);
        std::string name = inner, fallback;
        // With "${PORT:-8080}" the inner text is "PORT:-8080", split into the name "PORT" and the
        // fallback "8080". Without ":-" the fallback is empty, so an unset variable disappears
        // from the text.
        if (auto d = inner.find(":-"); d != std::string::npos) {
            name = inner.substr(0, d);
            fallback = inner.substr(d + 2);
        }
        std::string value = fallback;
        if (!name.empty() && name.find('=') == std::string::npos) {
            // A variable that is set but empty yields empty text, not the default. A value that
            // lossy_utf8 would alter is treated as unset.
            if (const char* v = std::getenv(name.c_str())) {
                std::string sv(v);
                if (lossy_utf8(sv) == sv) value = sv;
            }
        }
        s.replace(open, close - open + 1, value);
    }
    return s;
}

// Accepts either {"mcpServers": {...}} or the inner map alone. A value that is not an object gives
// no servers and no error; a bad entry adds one error and the others are still read.
std::vector<McpServerSpec> parse_mcp_servers(const Json& value, const fs::path& plugin_dir,
                                             std::vector<std::string>& errors) {
    const Json* v = &value;
    if (v->is_object() && v->contains("mcpServers")) v = &(*v)["mcpServers"];
    std::vector<McpServerSpec> out;
    if (!v->is_object()) return out;
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    // Fixes the order of servers and errors by name, whatever order the JSON object iterates in.
    std::sort(keys.begin(), keys.end());
    for (const auto& name : keys) {
        const Json& e = (*v)[name];
        // Tested before the command, so a remote server, which usually has a url and no command,
        // gets the message about stdio and not "missing command". A url rejects the entry even
        // when its type is "stdio".
        if (e.is_object() && ((e.contains("type") && e["type"].is_string() && e["type"] != "stdio") ||
                              e.contains("url"))) {
            errors.push_back("MCP server '" + name + "': only stdio servers are supported");
            continue;
        }
        if (!e.is_object() || !e.contains("command") || !e["command"].is_string()) {
            errors.push_back("MCP server '" + name + "': missing command");
            continue;
        }
        McpServerSpec s;
        s.name = name;
        // No project folder is passed, so ${PROJECT_ROOT} becomes empty text in the command,
        // arguments and environment values of a server.
        s.command = expand_placeholders(e["command"].get<std::string>(), plugin_dir, std::nullopt);
        if (e.contains("args") && e["args"].is_array())
            for (const auto& a : e["args"])
                if (a.is_string()) s.args.push_back(expand_placeholders(a.get<std::string>(), plugin_dir, std::nullopt));
        if (e.contains("env") && e["env"].is_object())
            for (auto it = e["env"].begin(); it != e["env"].end(); ++it)
                if (it->is_string())
                    s.env[it.key()] = expand_placeholders(it->get<std::string>(), plugin_dir, std::nullopt);
        out.push_back(std::move(s));
    }
    return out;
}

// Gives nullopt only when the folder is no plugin or its path has no last component, as in "x/".
// Failures in the parts that follow end up in rec.errors, in the order the parts are read.
std::optional<PluginRecord> load_plugin(const fs::path& folder) {
    if (!is_plugin_folder(folder) || folder.filename().empty()) return std::nullopt;
    PluginRecord rec;
    rec.id = lossy_utf8(folder.filename().string());
    rec.path = folder;
    Manifest m;
    if (auto mf = find_plugin_manifest(folder)) {
        try {
            m = parse_manifest(parse_json_text(read_utf8_file(*mf)));
        } catch (const AppError& e) {
            // The reader's own text, without the "IO: " or "JSON: " prefix.
            rec.errors.push_back("plugin.json: " + e.detail());
            // The rest of the function continues on an empty manifest, so .mcp.json and the skills
            // folder are still picked up.
            m = Manifest{};
        } catch (const BadManifest& e) {
            rec.errors.push_back(std::string("plugin.json: ") + e.what());
            m = Manifest{};
        } catch (const Json::exception& e) {
            // Syntax errors have already become AppError in parse_json_text; this catches what the
            // JSON library throws while values are being read.
            rec.errors.push_back(std::string("plugin.json: ") + e.what());
            m = Manifest{};
        }
    }
    rec.instructions = m.instructions.value_or("");
    if (m.instructions_file) {
        try {
            fs::path f = projects::resolve_within_root(folder, *m.instructions_file);
            std::string text = read_utf8_file(f);
            // Inline instructions come first, then the file's text after a blank line.
            if (!rec.instructions.empty()) rec.instructions += "\n\n";
            rec.instructions += text;
        } catch (const AppError& e) {
            rec.errors.push_back("instructionsFile: " + error_text(e));
        }
    }
    if (m.mcp_servers.is_object()) {
        rec.mcp_servers = parse_mcp_servers(m.mcp_servers, folder, rec.errors);
    } else if (m.mcp_servers.is_string()) {
        try {
            fs::path f = projects::resolve_within_root(folder, m.mcp_servers.get<std::string>());
            auto more = parse_mcp_servers(parse_json_text(read_utf8_file(f)), folder, rec.errors);
            rec.mcp_servers.insert(rec.mcp_servers.end(), more.begin(), more.end());
        } catch (const AppError& e) {
            rec.errors.push_back("mcpServers file: " + error_text(e));
        }
    }
    if (is_regular(folder / ".mcp.json")) {
        try {
            auto more = parse_mcp_servers(parse_json_text(read_utf8_file(folder / ".mcp.json")), folder, rec.errors);
            for (auto& s : more) {
                // A server from the manifest wins over one of the same name in .mcp.json; the
                // later one is dropped without an error.
                bool dup = std::any_of(rec.mcp_servers.begin(), rec.mcp_servers.end(),
                                       [&](const McpServerSpec& x) { return x.name == s.name; });
                if (!dup) rec.mcp_servers.push_back(std::move(s));
            }
        } catch (const AppError& e) {
            rec.errors.push_back(".mcp.json: " + error_text(e));
        }
    }
    // "skills" is tried even when the manifest does not mention it. A missing folder is no error:
    // opening it fails below and the candidate is skipped.
    std::vector<std::string> candidates{"skills"};
    if (m.skills.is_string()) candidates.push_back(m.skills.get<std::string>());
    if (m.skills.is_array())
        for (const auto& x : m.skills)
            if (x.is_string()) candidates.push_back(x.get<std::string>());
    auto add = [&](const fs::path& p) {
        // Needed because candidates may overlap: a manifest that lists "skills" or "skills/a"
        // reaches folders the default candidate has already added.
        if (std::find(rec.skill_folders.begin(), rec.skill_folders.end(), p) == rec.skill_folders.end())
            rec.skill_folders.push_back(p);
    };
    for (const auto& c : candidates) {
        fs::path dir;
        try {
            dir = projects::resolve_within_root(folder, c);
        } catch (const AppError&) {
            continue;
        }
        // A candidate is either a skill itself or a parent of skills. With skills/a/SKILL.md and
        // skills/b/SKILL.md, "skills" has no skill file of its own, so its direct subfolders a and
        // b are added. Nothing deeper is searched.
        if (find_skill_file(dir)) {
            add(dir);
            continue;
        }
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            if (it->is_directory(sec) && find_skill_file(it->path())) add(it->path());
        }
    }
    // Directory iteration has no defined order; sorting makes the record the same on each load.
    std::stable_sort(rec.skill_folders.begin(), rec.skill_folders.end(), path_less);
    for (auto& t : m.tools) {
        // A blank name or command costs only this tool, unlike a missing or mistyped one, which
        // read_tool answers by rejecting the manifest.
        if (trim_unicode(t.name).empty() || trim_unicode(t.command).empty()) {
            rec.errors.push_back("tool without name or command ignored");
            continue;
        }
        if (!t.input_schema.is_object()) t.input_schema = empty_schema();
        rec.tools.push_back(std::move(t));
    }
    if (m.author.is_string())
        rec.author = m.author.get<std::string>();
    else if (m.author.is_object() && m.author.contains("name") && m.author["name"].is_string())
        rec.author = m.author["name"].get<std::string>();
    // A blank name falls back to the folder name, so the record has something to show.
    rec.name = m.name && !trim_unicode(*m.name).empty() ? *m.name : rec.id;
    rec.version = m.version.value_or("");
    rec.description = m.description.value_or("");
    return rec;
}

// Arguments stay separate list items, so spaces or quotes inside one need no escaping.
ChildSpec program_command(const std::string& program, const std::vector<std::string>& args) {
    ChildSpec s;
    s.program = program;
    s.args = args;
    return s;
}

}  // namespace th::ext
