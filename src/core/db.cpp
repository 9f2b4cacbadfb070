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
        std::string mode = db->execAndGet("PRAGMA journal_mode=WAL").getString();
        // In WAL mode NORMAL syncs the log at checkpoints rather than at every commit: a crash of the
        // program loses nothing, and a power cut may lose the last commits but never damages the file.
        // A commit then waits on no disk, which every command that logs activity pays. A file system
        // without WAL keeps a rollback journal, where only FULL keeps the file whole.
        if (mode == "wal") db->exec("PRAGMA synchronous=NORMAL");
        db->exec(fmt::format("PRAGMA foreign_keys=ON; PRAGMA busy_timeout={};", busy_timeout_ms));
    } catch (const SQLite::Exception& e) {
        throw AppError::db(fmt::format("{}: {}", file.string(), e.what()));
    }
    return db;
}

}  // namespace th
