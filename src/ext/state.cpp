/*
 * Keeps the user's decisions about skills and plugins in the ai_extensions table, and collects the
 * rule files of other AI tools from a project folder. Decisions come in as JSON through from_json,
 * are normalised and written by save_ext_state, and are read back by get_ext_state, which falls
 * back to the default of the kind. These calls and the per-project policy switch lock the AppState
 * database for the length of one call. find_policy_files works on the file system alone and does
 * not look at that switch, so honouring it is left to the caller.
 */
#include "ext/state.hpp"

#include <SQLiteCpp/Statement.h>

#include <fstream>

#include "core/args.hpp"
#include "core/error.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "ext/root.hpp"

namespace th::ext {

namespace fs = std::filesystem;

Json ExtState::to_json() const {
    return Json{{"enabled", enabled},
                {"scope", scope},
                {"projectIds", project_ids},
                {"mode", mode},
                {"autoApprove", auto_approve}};
}

ExtState ExtState::from_json(const Json& j) {
    if (!j.is_object()) throw InvalidArgs{invalid_type_reason(j, "struct ExtState")};
    ExtState s;
    // JSON null counts as missing, so {"enabled": null} is refused just like {}. The reference
    // points into j, and a wrong type only shows up in the get that follows.
    auto need = [&](const char* k) -> const Json& {
        auto it = j.find(k);
        if (it == j.end() || it->is_null()) throw InvalidArgs{std::string("missing field `") + k + "`"};
        return *it;
    };
    s.enabled = need("enabled").get<bool>();
    s.scope = need("scope").get<std::string>();
    // An optional field that is absent or null keeps the member's default. A skill sent without a
    // mode therefore holds "" here, which save_ext_state turns into "auto".
    if (j.contains("projectIds") && !j["projectIds"].is_null())
        s.project_ids = j["projectIds"].get<std::vector<std::string>>();
    if (j.contains("mode") && !j["mode"].is_null()) s.mode = j["mode"].get<std::string>();
    if (j.contains("autoApprove") && !j["autoApprove"].is_null()) s.auto_approve = j["autoApprove"].get<bool>();
    return s;
}

ExtState ExtState::default_for(const std::string& kind) {
    ExtState s;
    s.mode = kind == "skill" ? "auto" : "";
    return s;
}

std::optional<ExtState> read_ext_state(SQLite::Database& db, const std::string& kind, const std::string& id) {
    SQLite::Statement q(db, "SELECT enabled,scope,project_ids,mode,auto_approve FROM ai_extensions WHERE kind=?1 AND id=?2");
    q.bind(1, kind);
    q.bind(2, id);
    if (!q.executeStep()) return std::nullopt;
    ExtState s;
    s.enabled = q.getColumn(0).getInt64() != 0;
    s.scope = q.getColumn(1).getString();
    s.project_ids = parse_string_list(q.getColumn(2).getString());
    s.mode = q.getColumn(3).getString();
    s.auto_approve = q.getColumn(4).getInt64() != 0;
    return s;
}

ExtState get_ext_state(AppState& st, const std::string& kind, const std::string& id) {
    // The try covers the lock as well as the query, so a failing database looks like a missing
    // row: enabled, with global scope.
    try {
        auto db = st.db.lock();
        if (auto s = read_ext_state(db.conn(), kind, id)) return *s;
    } catch (...) {
    }
    return ExtState::default_for(kind);
}

void save_ext_state(AppState& st, const std::string& kind, const std::string& id, ExtState v) {
    if (kind != "skill" && kind != "plugin") throw error_msg("bad kind");
    // v is a copy, so normalising does not reach the caller's value. A scope of "project", for
    // example, is stored as "global".
    if (v.scope != "projects" && v.scope != "global") v.scope = "global";
    if (kind == "skill" && v.mode != "always" && v.mode != "auto") v.mode = "auto";
    auto db = st.db.lock();
    // The conflict clause relies on (kind, id) being unique in the table. The numbered parameters
    // serve both the insert and the update, so each is bound once.
    SQLite::Statement q(db.conn(),
                        "INSERT INTO ai_extensions (kind,id,enabled,scope,project_ids,mode,auto_approve) VALUES (?1,?2,?3,?4,?5,?6,?7)\n"
                        "         ON CONFLICT(kind,id) DO UPDATE SET enabled=?3,scope=?4,project_ids=?5,mode=?6,auto_approve=?7");
    q.bind(1, kind);
    q.bind(2, id);
    q.bind(3, v.enabled ? 1 : 0);
    q.bind(4, v.scope);
    q.bind(5, Json(v.project_ids).dump());
    q.bind(6, v.mode);
    q.bind(7, v.auto_approve ? 1 : 0);
    q.exec();
}

const std::vector<std::string>& policy_file_candidates() {
    static const std::vector<std::string> c = {"CLAUDE.md",  ".claude/CLAUDE.md", "AGENTS.md",
                                               "GEMINI.md",  ".cursorrules",      ".windsurfrules",
                                               ".github/copilot-instructions.md", "CONVENTIONS.md",
                                               ".tarnik/rules.md"};
    return c;
}

namespace {

// Compares whole path components, because a text prefix would place /a/project2/x inside /a/proj.
// Both paths must already be canonical, or a ".." could pass; the root itself counts as inside.
bool is_inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *r != *q) return false;
    return true;
}

}  // namespace

std::vector<PolicyFile> find_policy_files(const fs::path& folder) {
    std::vector<PolicyFile> out;
    std::error_code ec;
    // The root is resolved too, so that a project folder reached through a link still matches its
    // resolved files. A folder that cannot be resolved gives an empty list.
    fs::path root = fs::canonical(folder, ec);
    if (ec) return out;
    for (const auto& name : policy_file_candidates()) {
        fs::path p = folder / name;
        // Whatever the path passes through (a linked file or folder), the file it reaches must lie in
        // the project: a policy file linked to a key elsewhere must never reach a provider.
        fs::path real = fs::canonical(p, ec);
        if (ec || !is_inside(root, real)) continue;
        if (!fs::is_regular_file(fs::status(real, ec)) || ec) continue;
        auto size = fs::file_size(real, ec);
        if (ec || size >= 524288) continue;
        std::string text;
        try {
            text = read_utf8_file(real, 524287);
        } catch (const AppError&) {
            continue;
        }
        if (trim_unicode(text).empty()) continue;
        out.push_back({name, std::move(text)});
    }
    return out;
}

bool policy_files_enabled(AppState& st, const std::string& project_id) {
    try {
        auto db = st.db.lock();
        auto v = get_setting(db.conn(), "rules.files." + project_id);
        return !(v && *v == "false");
    } catch (...) {
        // A database error gives the same answer as a missing setting: enabled.
        return true;
    }
}

void set_policy_files_enabled(AppState& st, const std::string& project_id, bool enabled) {
    auto db = st.db.lock();
    set_setting(db.conn(), "rules.files." + project_id, enabled ? "true" : "false");
}

}  // namespace th::ext
