#pragma once
#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>
#include <string_view>

namespace th {

// Under the caller's lock. Throw AppError Db.
std::optional<std::string> get_setting(SQLite::Database& db, std::string_view key);
void set_setting(SQLite::Database& db, std::string_view key, std::string_view value);

}  // namespace th
