#pragma once
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace th {

inline constexpr int kSchemaVersion = 6;

// A data step that needs a subsystem's knowledge of its records (a project's pin, its category). The
// subsystem supplies it; it runs right after the schema change of its rung, on every start that
// passes that rung, and must be repeatable on its own results.
struct MigrationStep {
    int rung;  // runs when the stored version is at most this
    std::function<void(SQLite::Database&)> run;
};

// Brings the database up to kSchemaVersion, keyed on PRAGMA user_version. Every step can be repeated
// on its own results, and the version is written only at the very end, so an interrupted run is
// finished by the next start. A file at kSchemaVersion or above is left alone. Throws AppError Db.
void migrate(SQLite::Database& db, const std::vector<MigrationStep>& steps);

// Adds a column unless the table has it already; true when it was added. Table, column and
// declaration are fixed texts of the schema, never outside input.
bool add_column_if_missing(SQLite::Database& db, const std::string& table, const std::string& column,
                           const std::string& declaration);
// Every row's two text columns; the first row that does not read fails the whole call.
std::vector<std::pair<std::string, std::string>> collect_text_pairs(SQLite::Statement& query);

}  // namespace th
