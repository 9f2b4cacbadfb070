/*
 * Reads and writes the key/value rows of the settings table through statements prepared for each
 * call, and checks the form of a key.
 */
#include "core/settings.hpp"

#include <SQLiteCpp/Statement.h>

#include <map>

#include "core/error.hpp"
#include "core/rows.hpp"

namespace th {

std::optional<std::string> get_setting(SQLite::Database& db, std::string_view key) {
    try {
        SQLite::Statement q(db, "SELECT value FROM settings WHERE key=?1");
        q.bind(1, std::string(key));
        // No row gives nullopt, which a caller can tell from a stored empty text.
        if (!q.executeStep()) return std::nullopt;
        return col_text(q, "value");
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

void set_setting(SQLite::Database& db, std::string_view key, std::string_view value) {
    try {
        // One statement inserts or overwrites, so no separate look for an existing row is needed.
        SQLite::Statement q(
            db, "INSERT INTO settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2");
        q.bind(1, std::string(key));
        q.bind(2, std::string(value));
        q.exec();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

bool valid_setting_key(std::string_view key) {
    if (key.size() > 64) return false;
    for (char c : key) {
        // Explicit ranges do not depend on the locale; the bytes of a non-ASCII character fail
        // them all.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::map<std::string, std::string> all_settings(SQLite::Database& db) {
    std::map<std::string, std::string> rows;
    SQLite::Statement q(db, "SELECT key,value FROM settings");
    while (q.executeStep()) rows[col_text(q, "key")] = col_text(q, "value");
    return rows;
}

}  // namespace th
