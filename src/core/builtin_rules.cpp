/*
 * Holds the texts of the built-in rules and writes them into the ai_rules table. The seeding
 * function walks the list in order and runs one of two upsert variants per rule, chosen by the
 * reset flag. Both variants use the same five numbered parameters, so a single set of binds serves
 * either one. The id decides whether a row counts as existing, so giving a rule a new id adds a
 * second row and leaves the old one behind.
 */
#include "core/builtin_rules.hpp"

#include <SQLiteCpp/Statement.h>

#include <string>

#include "core/error.hpp"
#include "core/time.hpp"

namespace th {

const std::array<BuiltinRule, 7>& builtin_rules() {
    // Built once on the first call, and the views point at string literals, so the returned
    // reference stays valid. Keep the array size equal to the number of entries: a larger size
    // would compile and seed rows with empty texts and priority 0. Seeding order is not priority
    // order; the highest priority, 100, stands fifth.
    static const std::array<BuiltinRule, 7> rules = {{
        {"builtin-inspect", "Inspect before changing", 90,
         "Read the relevant files, logs and configuration before proposing or making a change. Never guess "
         "file contents, versions or paths."},
        {"builtin-minimal", "Small, focused changes", 80,
         "Change only what the task needs. Keep the existing code style, structure and naming. Do not "
         "refactor, rename or reformat unrelated code."},
        {"builtin-verify", "Verify the result", 70,
         "After a change, build, run the tests or check the service/logs when possible. If you cannot "
         "verify, say exactly what was not checked and how to check it."},
        {"builtin-risk", "Warn before risky actions", 85,
         "Before deleting data, overwriting files, restarting production services, changing permissions or "
         "running migrations, explain the risk and how to undo it, and prefer a backup or a dry run first."},
        {"builtin-secrets", "Protect secrets", 100,
         "Never print, log, commit or send passwords, API keys, tokens, private keys or .env values. Refer "
         "to them by name only."},
        {"builtin-honest", "Report honestly", 75,
         "State what was done and what failed, with the real error output. Never claim a step succeeded "
         "unless you saw it succeed."},
        {"builtin-simple", "Explain simply", 60,
         "Answer in the user's language with short, clear steps. Keep code, commands and paths in English "
         "and exact."},
    }};
    return rules;
}

namespace {
// A row that is already there keeps its edited text, its enabled flag and its priority.
constexpr const char* kInsertIgnore =
    "INSERT OR IGNORE INTO ai_rules "
    "(id,title,content,enabled,scope,project_ids,priority,created_at,updated_at)\n"
    "             VALUES (?1,?2,?3,1,'global','[]',?4,?5,?5)";
// created_at is absent from the update list, so ?5 reaches it only when the row is new.
constexpr const char* kInsertReset =
    "INSERT INTO ai_rules (id,title,content,enabled,scope,project_ids,priority,created_at,updated_at)\n"
    "             VALUES (?1,?2,?3,1,'global','[]',?4,?5,?5)\n"
    "             ON CONFLICT(id) DO UPDATE SET "
    "title=?2,content=?3,enabled=1,scope='global',project_ids='[]',priority=?4,updated_at=?5";
}  // namespace

int64_t seed_builtin_rules(SQLite::Database& db, bool reset) {
    const std::string now = now_rfc3339();
    int64_t changed = 0;
    try {
        for (const auto& r : builtin_rules()) {
            SQLite::Statement q(db, reset ? kInsertReset : kInsertIgnore);
            q.bind(1, std::string(r.id));
            q.bind(2, std::string(r.title));
            q.bind(3, std::string(r.content));
            q.bind(4, r.priority);
            q.bind(5, now);
            // exec returns the rows changed: on an empty table the sum is 7, a repeat without
            // reset adds 0 for each existing row, and a reset counts 1 per rule even if its text
            // was already the same.
            changed += q.exec();
        }
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    return changed;
}

}  // namespace th
