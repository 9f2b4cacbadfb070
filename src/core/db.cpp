#include "core/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/error.hpp"

namespace th {

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& file, int busy_timeout_ms) {
    std::unique_ptr<SQLite::Database> db;
    try {
        // The application state's mutex serialises every use, so SQLite's own per-connection mutex
        // is left out.
        db = std::make_unique<SQLite::Database>(
            file.string(),
            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
            busy_timeout_ms);
        sqlite3_extended_result_codes(db->getHandle(), 1);
    } catch (const SQLite::Exception& e) {
        throw AppError::db(fmt::format("cannot open {}: {}", file.string(), e.what()));
    }
    // SQLite falls back to read-only when the file cannot be written; the application would then
    // start and fail on its first write, so refuse it here.
    if (sqlite3_db_readonly(db->getHandle(), "main") == 1)
        throw AppError::db(
            fmt::format("{} is read-only: attempt to write a readonly database", file.string()));
    try {
        // Reading the mode first makes SQLite read the header, so a file that is no database (or is
        // locked) fails here before any byte of it changes.
        db->exec("PRAGMA schema_version");
        db->exec(fmt::format("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout={};",
                             busy_timeout_ms));
    } catch (const SQLite::Exception& e) {
        throw AppError::db(fmt::format("{}: {}", file.string(), e.what()));
    }
    return db;
}

}  // namespace th
