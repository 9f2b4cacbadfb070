#pragma once
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>
#include <utility>
#include <vector>

namespace th {

inline constexpr int kSchemaVersion = 6;

// Brings the database up to kSchemaVersion, keyed on PRAGMA user_version. Every step can be repeated
// on its own results, and the version is written only at the very end, so an interrupted run is
// finished by the next start. A file at kSchemaVersion or above is left alone. Throws AppError Db.
void migrate(SQLite::Database& db);

// Adds a column unless the table has it already; true when it was added. Table, column and
// declaration are fixed texts of the schema, never outside input.
bool add_column_if_missing(SQLite::Database& db, const std::string& table, const std::string& column,
                           const std::string& declaration);
// Every row's two text columns; the first row that does not read fails the whole call.
std::vector<std::pair<std::string, std::string>> collect_text_pairs(SQLite::Statement& query);
void set_project_category(SQLite::Database& db, const std::string& id, const std::string& category);

}  // namespace th
