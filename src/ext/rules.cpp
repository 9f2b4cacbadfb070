/*
 * Stores the AI rules in the ai_rules table and decides which of them apply to a project. A rule
 * arrives as command arguments, is checked field by field, then normalized and upserted, and the
 * caller gets back the row as the database now holds it. Listing and saving share one column list
 * and one row reader, so both fail alike on a badly typed column. Saving and deleting take the
 * state's database lock themselves, while listing relies on a lock its caller already holds.
 */
#include "ext/rules.hpp"

#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

#include <algorithm>

#include "core/activity.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace th::ext {

namespace {

// The column order is tied to the indexes in read_rule; a column added or moved here must be
// changed there too.
const char* const kSelect =
    "SELECT id,title,content,enabled,scope,project_ids,priority,created_at,updated_at FROM ai_rules";

// A column of another storage type fails the read, as the table's contract says.
const SQLite::Column& typed(const SQLite::Column& c, int type) {
    // SQLite lets a column hold a value of any storage type and converts it on request, so without
    // this test a NULL title would read as an empty string instead of failing.
    if (c.getType() != type)
        throw AppError::db(std::string("invalid column type for ") + c.getName());
    return c;
}

AiRule read_rule(SQLite::Statement& q) {
    AiRule r;
    r.id = typed(q.getColumn(0), SQLITE_TEXT).getString();
    r.title = typed(q.getColumn(1), SQLITE_TEXT).getString();
    r.content = typed(q.getColumn(2), SQLITE_TEXT).getString();
    r.enabled = typed(q.getColumn(3), SQLITE_INTEGER).getInt64() != 0;
    r.scope = typed(q.getColumn(4), SQLITE_TEXT).getString();
    r.project_ids = parse_string_list(typed(q.getColumn(5), SQLITE_TEXT).getString());
    r.priority = typed(q.getColumn(6), SQLITE_INTEGER).getInt64();
    r.created_at = typed(q.getColumn(7), SQLITE_TEXT).getString();
    r.updated_at = typed(q.getColumn(8), SQLITE_TEXT).getString();
    return r;
}

// An explicit null counts as absent: a required key then throws InvalidArgs, an optional one gives
// the fallback. For example, "priority": null yields 0.
template <class T>
T field(const Json& j, const char* key, bool required, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (required) throw InvalidArgs{std::string("missing field `") + key + "`"};
        return fallback;
    }
    return it->get<T>();
}

}  // namespace

Json AiRule::to_json() const {
    return Json{{"id", id},
                {"title", title},
                {"content", content},
                {"enabled", enabled},
                {"scope", scope},
                {"projectIds", project_ids},
                {"priority", priority},
                {"createdAt", created_at},
                {"updatedAt", updated_at},
                {"builtin", builtin()}};
}

// Timestamps in the arguments are not read, because save_ai_rule sets them. An absent id stays
// empty, which save_ai_rule takes as a request for a new rule.
AiRule AiRule::from_json(const Json& j) {
    if (!j.is_object()) throw InvalidArgs{invalid_type_reason(j, "struct AiRule")};
    AiRule r;
    r.title = field<std::string>(j, "title", true, "");
    r.content = field<std::string>(j, "content", true, "");
    r.enabled = field<bool>(j, "enabled", true, false);
    r.scope = field<std::string>(j, "scope", true, "");
    r.id = field<std::string>(j, "id", false, "");
    r.project_ids = field<std::vector<std::string>>(j, "projectIds", false, {});
    r.priority = field<int64_t>(j, "priority", false, 0);
    return r;
}

std::vector<AiRule> list_ai_rules(SQLite::Database& db) {
    SQLite::Statement q(db, std::string(kSelect) + " ORDER BY priority DESC, created_at");
    std::vector<AiRule> out;
    while (q.executeStep()) out.push_back(read_rule(q));
    return out;
}

bool scope_applies(bool enabled, const std::string& scope, const std::vector<std::string>& project_ids,
                   const std::optional<std::string>& project_id) {
    if (!enabled) return false;
    if (scope != "projects") return true;
    // Without a current project a "projects" rule never applies, even if its list is empty.
    return project_id && std::find(project_ids.begin(), project_ids.end(), *project_id) != project_ids.end();
}

bool rule_applies_to_project(const AiRule& rule, const std::string& project_id) {
    return rule.scope == "projects" &&
           std::find(rule.project_ids.begin(), rule.project_ids.end(), project_id) != rule.project_ids.end();
}

Json ai_rules_to_json(const std::vector<AiRule>& rules) {
    Json out = Json::array();
    for (const auto& r : rules) out.push_back(r.to_json());
    return out;
}

AiRule save_ai_rule(AppState& st, AiRule rule) {
    if (trim_unicode(rule.content).empty()) throw error_code(codes::RULE_EMPTY);
    // Any unknown scope is stored as "global", so "team" becomes a rule for all projects. The
    // project list is kept as it came.
    if (rule.scope != "projects" && rule.scope != "global") rule.scope = "global";
    AiRule saved;
    {
        auto db = st.db.lock();
        if (rule.id.empty()) rule.id = new_uuid();
        std::string now = now_rfc3339();
        // ?8 fills both timestamps on insert. The update branch leaves created_at out, so an
        // edited rule keeps its creation time and its place among rules of equal priority.
        SQLite::Statement q(db.conn(),
                            "INSERT INTO ai_rules (id,title,content,enabled,scope,project_ids,priority,created_at,updated_at)\n"
                            "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?8)\n"
                            "         ON CONFLICT(id) DO UPDATE SET title=?2,content=?3,enabled=?4,scope=?5,project_ids=?6,priority=?7,updated_at=?8");
        q.bind(1, rule.id);
        q.bind(2, rule.title);
        q.bind(3, rule.content);
        q.bind(4, rule.enabled ? 1 : 0);
        q.bind(5, rule.scope);
        // The list is stored as JSON text, such as ["a","b"], and read_rule parses it back.
        q.bind(6, Json(rule.project_ids).dump());
        q.bind(7, static_cast<int64_t>(rule.priority));
        q.bind(8, now);
        q.exec();
        // Re-read under the same lock, since on an update only the table knows the original
        // created_at.
        SQLite::Statement r(db.conn(), std::string(kSelect) + " WHERE id=?1");
        r.bind(1, rule.id);
        if (!r.executeStep()) throw AppError::db("Query returned no rows");
        saved = read_rule(r);
    }
    // Logged after the block has released the database lock.
    log_activity(st, "success", "ai", "AI rule saved: " + saved.title);
    return saved;
}

// An id that matches no row deletes nothing and raises no error.
void delete_ai_rule(AppState& st, const std::string& id) {
    auto db = st.db.lock();
    SQLite::Statement q(db.conn(), "DELETE FROM ai_rules WHERE id=?1");
    q.bind(1, id);
    q.exec();
}

}  // namespace th::ext
