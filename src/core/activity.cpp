/*
 * Keeps the activity log in the database and announces new entries on the event bus. log_activity
 * is the complete path: it takes the database lock, lets insert_activity write and prune, releases
 * the lock and then emits the stored entry. Callers that already hold the lock use insert_activity
 * and emit_activity as separate steps. SQLite errors in the insert and query steps are rethrown as
 * AppError, which log_activity swallows.
 */
#include "core/activity.hpp"

#include <SQLiteCpp/Statement.h>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/state.hpp"
#include "core/time.hpp"

namespace th {

namespace {

// One table drives both the JSON sent to the page and the reading of rows in query_activity, so a
// change to a name here affects both.
const auto kActivityFields = std::make_tuple(
    record::field("id", "id", &ActivityEntry::id), record::field("ts", "ts", &ActivityEntry::ts),
    record::field("level", "level", &ActivityEntry::level), record::field("category", "category", &ActivityEntry::category),
    record::field("message", "message", &ActivityEntry::message),
    record::field("details", "details", &ActivityEntry::details));
}  // namespace

Json ActivityEntry::to_json() const {
    return record::to_json(*this, kActivityFields);
}

ActivityEntry insert_activity(SQLite::Database& db, std::string_view level, std::string_view category,
                              std::string_view message, std::string_view details) {
    try {
        ActivityEntry e;
        e.ts = now_rfc3339();
        e.level = level;
        e.category = category;
        e.message = message;
        e.details = details;
        SQLite::Statement ins(
            db, "INSERT INTO activity (ts,level,category,message,details) VALUES (?1,?2,?3,?4,?5)");
        ins.bind(1, e.ts);
        ins.bind(2, e.level);
        ins.bind(3, e.category);
        ins.bind(4, e.message);
        ins.bind(5, e.details);
        ins.exec();
        // Read straight after the insert, under the caller's lock, before another insert on this
        // connection can replace it.
        e.id = db.getLastInsertRowid();
        // The newest kActivityKeep rows by id stay.
        SQLite::Statement prune(db, "DELETE FROM activity WHERE id <= (SELECT MAX(id) - ?1 FROM activity)");
        // With 5000 kept and a newest id of 5003, rows with id 3 or lower go and 4 to 5003 stay.
        // Gaps in the ids count too, so fewer rows than that may remain.
        prune.bind(1, kActivityKeep);
        prune.exec();
        return e;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

void emit_activity(AppState& st, const ActivityEntry& e) {
    st.events.emit("activity", e.to_json());
}

void log_activity(AppState& st, std::string_view level, std::string_view category, std::string message,
                  std::string details) {
    ActivityEntry entry;
    try {
        // The lock lives only in this block. Event sinks run on the emitting thread, so emitting
        // while it is held would block any listener that needs the database.
        auto db = st.db.lock();
        entry = insert_activity(db.conn(), level, category, message, details);
    } catch (...) {
        return;  // the log is best effort: its caller never learns of a failed write
    }
    try {
        // The row is already stored, so a failure while announcing it is dropped as well.
        emit_activity(st, entry);
    } catch (...) {
    }
}

std::vector<ActivityEntry> query_activity(SQLite::Database& db, int64_t n,
                                          const std::optional<std::string>& category) {
    try {
        std::vector<ActivityEntry> out;
        // The limit is the second parameter with a category and the first without, which the binds
        // below must match. In SQLite a limit of 0 yields no rows and a negative one means no
        // limit.
        SQLite::Statement q(db, category
                                    ? "SELECT * FROM activity WHERE category=?1 ORDER BY id DESC LIMIT ?2"
                                    : "SELECT * FROM activity ORDER BY id DESC LIMIT ?1");
        if (category) {
            q.bind(1, *category);
            q.bind(2, n);
        } else {
            q.bind(1, n);
        }
        while (q.executeStep()) out.push_back(record::from_row<ActivityEntry>(q, kActivityFields));
        return out;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th
