#include "core/db.hpp"

#include "core/error.hpp"

namespace th {

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& file) {
    try {
        auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db->exec("PRAGMA journal_mode=WAL");
        db->exec("PRAGMA foreign_keys=ON");
        db->setBusyTimeout(5000);
        return db;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th
