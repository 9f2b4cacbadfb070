#pragma once
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

namespace th {

// Column readers for row mappers: a column is read by name and must hold the storage type the record
// expects; anything else (NULL included, unless the reader is optional) is AppError Db.
std::string col_text(SQLite::Statement& q, const char* name);
std::optional<std::string> col_opt_text(SQLite::Statement& q, const char* name);
int64_t col_int(SQLite::Statement& q, const char* name);

}  // namespace th
