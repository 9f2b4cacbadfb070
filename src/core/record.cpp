/*
 * Fills one record member from a named column, the overload being chosen by the member's C++ type.
 * record::from_row calls these for each field that has a column; the storage type checks happen in
 * the col_ readers underneath.
 */
#include "core/record.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace th::record {

void read_column(SQLite::Statement& q, const char* column, std::string& out) {
    out = col_text(q, column);
}

void read_column(SQLite::Statement& q, const char* column, std::optional<std::string>& out) {
    out = col_opt_text(q, column);
}

void read_column(SQLite::Statement& q, const char* column, int64_t& out) {
    out = col_int(q, column);
}

void read_column(SQLite::Statement& q, const char* column, bool& out) {
    // Any nonzero integer reads as true.
    out = col_int(q, column) != 0;
}

void read_column(SQLite::Statement& q, const char* column, uint16_t& out) {
    int64_t v = col_int(q, column);
    // Checked before the cast, which would wrap: 65536 would come out as 0.
    if (v < 0 || v > std::numeric_limits<uint16_t>::max())
        throw AppError::db(fmt::format("{} {} out of range for column {}", column, v, column));
    out = static_cast<uint16_t>(v);
}

void read_column(SQLite::Statement& q, const char* column, std::vector<std::string>& out) {
    out = parse_string_list(col_text(q, column));
}

}  // namespace th::record
