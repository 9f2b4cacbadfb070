/*
 * Brings a database from its stored schema version up to the current one by climbing numbered
 * rungs, where rung N takes version N to N+1. A rung first changes the schema and then runs the
 * callers' data steps registered for it, which can therefore use the new columns. The version
 * number is stored once, after the last rung, so a failure part way makes the next start repeat
 * the rungs from the old version. That works because the table and index texts use IF NOT EXISTS
 * and columns are probed before they are added. SQLite errors leave as AppError.
 */
#include "core/migrations.hpp"

#include <fmt/format.h>

#include "core/builtin_rules.hpp"
#include "core/error.hpp"

namespace th {

namespace {

// The tables as they stood at the first rung. Later columns, such as projects.server_id or
// ai_providers.options, are added by their own rungs. IF NOT EXISTS skips a table that is already
// there, so a column added to this text would not reach existing databases; it needs a new rung.
constexpr const char* kStepA = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  stacks TEXT NOT NULL DEFAULT '[]',
  platform TEXT NOT NULL DEFAULT 'unknown',
  tags TEXT NOT NULL DEFAULT '[]',
  favorite INTEGER NOT NULL DEFAULT 0,
  color TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  deploy TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_scan_at TEXT
);
CREATE TABLE IF NOT EXISTS scans (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_scans_project ON scans(project_id, created_at);
CREATE TABLE IF NOT EXISTS servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  username TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'password',
  key_path TEXT NOT NULL DEFAULT '',
  use_sudo INTEGER NOT NULL DEFAULT 0,
  host_fingerprint TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'vps',
  tags TEXT NOT NULL DEFAULT '[]',
  color TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  default_path TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS services (
  id TEXT PRIMARY KEY,
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  project_id TEXT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  start_cmd TEXT NOT NULL DEFAULT '',
  stop_cmd TEXT NOT NULL DEFAULT '',
  restart_cmd TEXT NOT NULL DEFAULT '',
  status_cmd TEXT NOT NULL DEFAULT '',
  logs_cmd TEXT NOT NULL DEFAULT '',
  log_file TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS ai_providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  base_url TEXT NOT NULL,
  model TEXT NOT NULL,
  temperature REAL NOT NULL DEFAULT 0.2,
  max_tokens INTEGER NOT NULL DEFAULT 4096,
  is_default INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  project_id TEXT,
  server_id TEXT,
  remote_root TEXT NOT NULL DEFAULT '',
  provider_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  meta TEXT NOT NULL DEFAULT 'null',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_msgs_session ON chat_messages(session_id, created_at);
CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  level TEXT NOT NULL,
  category TEXT NOT NULL,
  message TEXT NOT NULL,
  details TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS deploys (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  server_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  log TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS backups (
  id TEXT PRIMARY KEY,
  origin TEXT NOT NULL,
  path TEXT NOT NULL,
  file TEXT NOT NULL,
  ts TEXT NOT NULL,
  size INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_backups_path ON backups(origin, path);
)sql";

// Has to run before rung 4, which seeds the built-in rules.
constexpr const char* kStepB = R"sql(
CREATE TABLE IF NOT EXISTS ai_rules (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  scope TEXT NOT NULL DEFAULT 'global',
  project_ids TEXT NOT NULL DEFAULT '[]',
  priority INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_extensions (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  scope TEXT NOT NULL DEFAULT 'global',
  project_ids TEXT NOT NULL DEFAULT '[]',
  mode TEXT NOT NULL DEFAULT 'auto',
  auto_approve INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, id)
);
)sql";

// Kept apart from the first step because projects.server_id does not exist until rung 2 has added
// it; creating the index earlier would fail.
constexpr const char* kStepCIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_projects_server ON projects(server_id);
CREATE INDEX IF NOT EXISTS idx_services_project ON services(project_id);
)sql";

// Steps that share a rung run in the order the caller listed them. A step whose rung lies outside
// 0 to kSchemaVersion - 1 is never run, since the ladder does not ask for it.
void run_data_steps(SQLite::Database& db, const std::vector<MigrationStep>& steps, int rung) {
    for (const auto& step : steps)
        if (step.rung == rung) step.run(db);
}

void run_ladder(SQLite::Database& db, const std::vector<MigrationStep>& steps) {
    // SQLite reports 0 for a file whose user_version was never set, so a new database climbs from
    // rung 0.
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    if (version >= kSchemaVersion) return;
    for (int rung = 0; rung < kSchemaVersion; ++rung) {
        // A stored version of 3 skips rungs 0 to 2 and runs 3, 4 and 5. A new rung needs both its
        // own case here and a higher kSchemaVersion, or the loop does not get to it.
        if (version > rung) continue;
        switch (rung) {
            case 0:
                db.exec(kStepA);
                break;
            case 1:
                db.exec(kStepB);
                break;
            case 2:
                add_column_if_missing(db, "projects", "server_id", "TEXT");
                add_column_if_missing(db, "projects", "remote_path", "TEXT NOT NULL DEFAULT ''");
                // The columns must come first: one of these indexes is on projects.server_id.
                db.exec(kStepCIndexes);
                break;
            case 3:
                add_column_if_missing(db, "projects", "remote_extra", "TEXT NOT NULL DEFAULT '[]'");
                add_column_if_missing(db, "projects", "category", "TEXT NOT NULL DEFAULT ''");
                break;
            case 4:
                seed_builtin_rules(db, false);
                break;
            case 5:
                add_column_if_missing(db, "ai_providers", "options", "TEXT NOT NULL DEFAULT '{}'");
                break;
        }
        // After the switch, so that the steps see this rung's columns, but not yet those of later
        // rungs.
        run_data_steps(db, steps, rung);
    }
    db.exec(fmt::format("PRAGMA user_version = {};", kSchemaVersion));
}

}  // namespace

// Also turns SQLite errors thrown by the callers' data steps into AppError. Other exceptions pass
// through unchanged; either way the stored version stays as it was.
void migrate(SQLite::Database& db, const std::vector<MigrationStep>& steps) {
    try {
        run_ladder(db, steps);
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

// Looks the column up first because SQLite's ADD COLUMN has no IF NOT EXISTS form and fails on a
// name that is taken. A NOT NULL declaration must carry a non-null default, as SQLite refuses it
// otherwise.
bool add_column_if_missing(SQLite::Database& db, const std::string& table, const std::string& column,
                           const std::string& declaration) {
    try {
        SQLite::Statement q(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name=?1", table));
        q.bind(1, column);
        if (q.executeStep()) return false;
        // Identifiers and declarations cannot be bound as parameters, so they go into the text
        // unquoted.
        db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, declaration));
        return true;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

// Steps the query to its end, so parameters must be bound before the call. No rows gives an empty
// list. On a failure the rows read so far are discarded with the exception.
std::vector<std::pair<std::string, std::string>> collect_text_pairs(SQLite::Statement& query) {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        while (query.executeStep()) {
            auto read = [&](int i) {
                SQLite::Column c = query.getColumn(i);
                // SQLite types each value, not the column, so one row may hold a NULL, number or
                // blob where others hold text. Such a value is an error here and is not converted.
                if (!c.isText())
                    throw AppError::db(
                        fmt::format("invalid column type for column {}, expected text", c.getName()));
                // The length is passed along, so text with a NUL byte inside is kept whole.
                return std::string(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
            };
            std::string a = read(0);
            std::string b = read(1);
            out.emplace_back(std::move(a), std::move(b));
        }
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    return out;
}

}  // namespace th
