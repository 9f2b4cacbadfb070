/*
 * Finds, reads, creates and rewrites skills, which are folders holding a skill file with a small
 * front matter block. Listing walks the skills folder and the folders of the given plugins, parses
 * each skill file and joins it with its stored state and provenance. A plain id names a folder in
 * the skills folder, while "plugin/folder" names a skill inside a plugin; reading and writing both
 * resolve ids through the same checked lookup. What create_skill writes must stay readable by
 * parse_front_matter, so the quoting in one mirrors the unquoting in the other.
 */
#include "ext/skills.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "ext/provenance.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
    return std::string(trim_unicode(s));
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact.
std::string ascii_lowered(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool starts_blank(std::string_view l) {
    return !l.empty() && (l[0] == ' ' || l[0] == '\t');
}

// The search resumes after the inserted text. Otherwise replacing a quote with backslash and quote
// would find its own output again and never end.
void replace_every(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Gives at least one element, and a trailing LF adds an empty last one: "a\n" becomes "a" and "".
std::vector<std::string> split_lf(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace

// Reads a small subset of YAML line by line and never throws on malformed input: text without a
// complete block becomes the body, with name and description empty.
FrontMatter parse_front_matter(std::string_view input) {
    while (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
    std::string text(input);
    // Done first, so that the fence tests and the line splitting below need to handle LF only.
    replace_every(text, "\r\n", "\n");
    FrontMatter fm;
    if (text.size() < 4 || text.compare(0, 4, "---\n") != 0) {
        fm.body = trim(text);
        return fm;
    }
    std::string rest = text.substr(4);
    size_t p = rest.find("\n---");
    // With no closing fence the opening line is dropped and all the rest is body.
    if (p == std::string::npos) {
        fm.body = trim(rest);
        return fm;
    }
    std::string block = rest.substr(0, p);
    // p + 4 steps over the LF and three dashes; whatever else stands on the fence line is
    // discarded, and the body starts on the next line.
    size_t after = rest.find('\n', p + 4);
    fm.body = after == std::string::npos ? std::string() : trim(std::string_view(rest).substr(after + 1));

    std::map<std::string, std::string> values;
    auto lines = split_lf(block);
    size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i++];
        // Indented lines reached here belong to a nested value that no key took up, so they are
        // passed over.
        if (line.empty() || starts_blank(line) || trim(line).empty()) continue;
        std::string_view lt = trim_unicode(line);
        if (!lt.empty() && lt[0] == '#') continue;
        // Only the first colon separates, so "description: Use: x" gives the value "Use: x".
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = ascii_lowered(trim(std::string_view(line).substr(0, colon)));
        std::string value = trim(std::string_view(line).substr(colon + 1));
        // A block value: the rest of the marker line, such as the '-' in "|-", is ignored.
        // Indented or blank lines are taken and trimmed, so inner indentation is lost. Lines "a"
        // and "b" join as "a\nb" after '|' and as "a b" after '>'.
        if (!value.empty() && (value[0] == '|' || value[0] == '>')) {
            bool literal = value[0] == '|';
            std::vector<std::string> taken;
            while (i < lines.size() && (starts_blank(lines[i]) || trim(lines[i]).empty())) taken.push_back(trim(lines[i++]));
            std::string joined;
            for (size_t k = 0; k < taken.size(); ++k) {
                if (k) joined += literal ? "\n" : " ";
                joined += taken[k];
            }
            value = trim(joined);
        } else {
            if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                      (value.front() == '\'' && value.back() == '\''))) {
                value = value.substr(1, value.size() - 2);
                replace_every(value, "\\\"", "\"");
                replace_every(value, "''", "'");
            }
            // Folds continuation lines into a plain value, each after one space. A list item ends
            // the folding and is left for the outer loop, which skips it as indented.
            while (i < lines.size()) {
                const std::string& next = lines[i];
                bool indented = next.rfind("  ", 0) == 0 || (!next.empty() && next[0] == '\t');
                if (!indented) break;
                std::string_view t = trim_unicode(next);
                if (!t.empty() && t[0] == '-') break;
                value += " " + std::string(t);
                ++i;
            }
        }
        // A repeated key overwrites the earlier value.
        values[key] = value;
    }
    fm.name = values.count("name") ? values["name"] : "";
    fm.description = values.count("description") ? values["description"] : "";
    return fm;
}

// Builds a folder name of a-z, 0-9 and single dashes: "My Skill_v1.2" becomes "my-skill-v1-2".
// Other characters are dropped without leaving a dash.
std::string slugify(std::string_view name) {
    std::string_view n = trim_unicode(name);
    std::string out;
    for (unsigned char c : n) {
        if (c < 0x80 && std::isalpha(c))
            out += static_cast<char>(std::tolower(c));
        else if (c >= '0' && c <= '9')
            out += static_cast<char>(c);
        else if (c == ' ' || c == '-' || c == '.' || c == '_') {
            if (out.empty() || out.back() != '-') out += '-';
        }
    }
    size_t a = out.find_first_not_of('-');
    if (a == std::string::npos) out.clear();
    else out = out.substr(a, out.find_last_not_of('-') - a + 1);
    // Cutting by bytes cannot split a character, as only ASCII was kept.
    if (out.size() > 60) out.resize(60);
    // A name with no usable character, for example one wholly in Chinese, still needs a folder, so
    // it gets a random one.
    if (out.empty()) out = "ext-" + new_uuid().substr(0, 8);
    return out;
}

std::vector<std::string> list_skill_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& p : walk_folder(folder, 4)) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(p, ec))) continue;
        std::string rel = p.lexically_relative(folder).generic_string();
        // Leaves out just the top-level skill file in any letter case; "sub/SKILL.md" is listed.
        if (ascii_lowered(rel) == "skill.md") continue;
        out.push_back(rel);
        // The limit applies in walk order, before sorting, so a larger folder shows 200 files that
        // need not be the alphabetically first.
        if (out.size() >= 200) break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

Json SkillInfo::to_json() const {
    return Json{{"id", id},
                {"name", name},
                {"description", description},
                {"path", path.string()},
                {"pluginId", plugin_id ? Json(*plugin_id) : Json()},
                {"pluginName", plugin_name ? Json(*plugin_name) : Json()},
                {"files", files},
                {"size", size},
                {"state", state.to_json()},
                {"source", source}};
}

Json read_provenance_json(const fs::path& folder) {
    auto p = read_provenance(folder);
    return p ? p->to_json() : Json();
}

// Splits at the first slash; a second one stays in the folder part, where check_ext_id refuses it.
// The plugin form picks from the folders the plugin record lists instead of building a path, so an
// unlisted folder is "skill not found".
fs::path resolve_skill_dir(ExtEnv env, const std::string& id) {
    if (auto slash = id.find('/'); slash != std::string::npos) {
        std::string plugin_id = id.substr(0, slash), folder = id.substr(slash + 1);
        check_ext_id(plugin_id);
        check_ext_id(folder);
        auto plugin = load_plugin(env.plugins_dir() / plugin_id);
        if (!plugin) throw error_msg("plugin not found");
        for (const auto& d : plugin->skill_folders)
            if (d.filename().string() == folder) return d;
        throw error_msg("skill not found");
    }
    check_ext_id(id);
    fs::path dir = env.skills_dir() / id;
    if (!find_skill_file(dir)) throw error_msg("skill not found");
    return dir;
}

// Answers none when the skill file is missing or unreadable, so one bad folder drops out of the
// listing without failing it.
std::optional<SkillInfo> build_skill_info(const fs::path& folder, const std::string& id,
                                          const PluginRecord* plugin, ExtState state) {
    auto file = find_skill_file(folder);
    if (!file) return std::nullopt;
    std::string text;
    try {
        text = read_utf8_file(*file);
    } catch (const AppError&) {
        return std::nullopt;
    }
    FrontMatter fm = parse_front_matter(text);
    SkillInfo s;
    s.id = id;
    s.name = trim_unicode(fm.name).empty() ? lossy_utf8(folder.filename().string()) : fm.name;
    s.description = fm.description;
    s.path = folder;
    if (plugin) {
        s.plugin_id = plugin->id;
        s.plugin_name = plugin->name;
    }
    s.files = list_skill_files(folder);
    // Bytes of the skill file alone, not of the folder.
    s.size = text.size();
    s.state = std::move(state);
    s.source = read_provenance_json(folder);
    return s;
}

std::vector<SkillInfo> list_skills(ExtEnv env, const std::vector<PluginRecord>& plugins) {
    std::vector<SkillInfo> own;
    std::error_code ec;
    fs::directory_iterator it(env.skills_dir(), ec), end;
    // If the folder cannot be opened, ec is set and the loop does not run, leaving just the plugin
    // skills.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        std::string name = lossy_utf8(it->path().filename().string());
        // Dot names are passed over, which also hides the temporary siblings replace_dir makes
        // while copying.
        if (!it->is_directory(sec) || name.empty() || name[0] == '.') continue;
        if (auto s = build_skill_info(it->path(), name, nullptr, get_ext_state(env.st, "skill", name)))
            own.push_back(std::move(*s));
    }
    std::stable_sort(own.begin(), own.end(),
                     [](const SkillInfo& a, const SkillInfo& b) { return ascii_lowered(a.name) < ascii_lowered(b.name); });
    // Plugin skills follow the sorted own skills, in plugin order. Each takes its plugin's state,
    // except the mode, which comes from the skill's own entry under "plugin/folder".
    for (const auto& p : plugins) {
        ExtState ps = get_ext_state(env.st, "plugin", p.id);
        for (const auto& dir : p.skill_folders) {
            std::string id = p.id + "/" + lossy_utf8(dir.filename().string());
            ExtState s = ps;
            s.mode = get_ext_state(env.st, "skill", id).mode;
            if (auto info = build_skill_info(dir, id, &p, s)) own.push_back(std::move(*info));
        }
    }
    return own;
}

std::string create_skill(ExtEnv env, const std::string& name, const std::string& description,
                         const std::string& body) {
    if (trim_unicode(name).empty()) throw error_code(codes::NAME_REQUIRED);
    std::string id = slugify(name);
    fs::path dir = env.skills_dir() / id;
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as taken.
    if (fs::exists(fs::symlink_status(dir, ec))) throw error_code(codes::ALREADY_EXISTS);
    ensure_dir(dir);
    // A line break inside a name or description would end its front matter line and let the rest
    // be read as further keys.
    auto one_line = [](std::string s) {
        for (auto& c : s)
            if (c == '\r' || c == '\n') c = ' ';
        return s;
    };
    std::string desc = one_line(description);
    // Quotes values that could be misread as YAML syntax. Use: "x" is written as "Use: \"x\"", and
    // parse_front_matter turns it back.
    if (!desc.empty() && (desc.find(':') != std::string::npos || desc[0] == '"' || desc[0] == '\'' ||
                          desc[0] == '>' || desc[0] == '|' || desc[0] == '-')) {
        replace_every(desc, "\"", "\\\"");
        desc = "\"" + desc + "\"";
    }
    std::string text = "---\nname: " + one_line(trim(name)) + "\ndescription: " + desc + "\n---\n\n" + trim(body) + "\n";
    std::ofstream out(dir / "SKILL.md", std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, so that a failure while flushing is noticed too.
    out.close();
    if (!out) throw AppError::io("cannot write " + (dir / "SKILL.md").string());
    return id;
}

std::string read_skill(ExtEnv env, const std::string& id) {
    auto file = find_skill_file(resolve_skill_dir(env, id));
    if (!file) throw error_msg("skill not found");
    return read_utf8_file(*file);
}

// Overwrites the skill file under the spelling it already has, so no second one appears beside it.
// The content is stored as given, without parsing its front matter.
void write_skill(ExtEnv env, const std::string& id, const std::string& content) {
    auto file = find_skill_file(resolve_skill_dir(env, id));
    if (!file) throw error_msg("skill not found");
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw AppError::io("cannot write " + file->string());
}

}  // namespace th::ext
