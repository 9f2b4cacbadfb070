/*
 * Reads columns by name and refuses a value whose SQLite storage type is not the wanted one, so
 * SQLite's own silent conversions, such as the text "12" to the integer 12, never take place.
 */
#include "core/rows.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include "core/error.hpp"

namespace th {

namespace {
const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "null";
    }
}

SQLite::Column typed(SQLite::Statement& q, const char* name, int want) {
    SQLite::Column c = q.getColumn(name);
    if (c.getType() != want)
        throw AppError::db(fmt::format("invalid column type {} for column {}, expected {}",
                                       type_name(c.getType()), name, type_name(want)));
    return c;
}
}  // namespace

std::string col_text(SQLite::Statement& q, const char* name) {
    SQLite::Column c = typed(q, name, SQLITE_TEXT);
    // Built from pointer and byte count, so a text with a NUL inside keeps its full length.
    return std::string(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
}

std::optional<std::string> col_opt_text(SQLite::Statement& q, const char* name) {
    // NULL alone reads as absent; a number in the column still fails in col_text.
    if (q.getColumn(name).isNull()) return std::nullopt;
    return col_text(q, name);
}

int64_t col_int(SQLite::Statement& q, const char* name) {
    return typed(q, name, SQLITE_INTEGER).getInt64();
}

}  // namespace th
