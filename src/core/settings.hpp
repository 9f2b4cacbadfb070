#pragma once
#include <SQLiteCpp/Database.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace th {

// Under the caller's lock. Throw AppError Db.
std::optional<std::string> get_setting(SQLite::Database& db, std::string_view key);
void set_setting(SQLite::Database& db, std::string_view key, std::string_view value);
// Every setting, keys in byte order. Under the caller's lock.
std::map<std::string, std::string> all_settings(SQLite::Database& db);
// Keys the page may write: short, and made only of ASCII letters, digits, ".", "_" and "-", so a key
// can never carry a path, a blank or anything a reader would have to escape.
bool valid_setting_key(std::string_view key);

}  // namespace th
