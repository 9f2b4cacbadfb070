#pragma once
#include <SQLiteCpp/Database.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace th {

struct BuiltinRule {
    std::string_view id, title;
    int64_t priority;
    std::string_view content;
};

// The seven rules every installation starts with, in seeding order.
const std::array<BuiltinRule, 7>& builtin_rules();

// Inserts the built-in rules into ai_rules, all with one timestamp. Without reset an existing row of
// the same id is left as it is; with reset it is put back to its built-in text and settings (keeping
// created_at). Returns the number of rows changed. Under the caller's lock; the first failing
// statement throws AppError Db and the rows before it stay.
int64_t seed_builtin_rules(SQLite::Database& db, bool reset);

}  // namespace th
