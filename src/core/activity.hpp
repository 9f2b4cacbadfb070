#pragma once
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th {

struct AppState;

// The newest entries kept; older ones are pruned on insert.
inline constexpr int64_t kActivityKeep = 5000;
// How many entries a list answers when it names no limit.
inline constexpr int64_t kActivityDefaultList = 300;

struct ActivityEntry {
    int64_t id = 0;
    std::string ts, level, category, message, details;
    Json to_json() const;  // keys id, ts, level, category, message, details in that order
};

// Writes one entry (taking and releasing the database lock itself) and raises "activity". Never fails
// for the caller. Do not call while holding the database lock.
void log_activity(AppState& st, std::string_view level, std::string_view category, std::string message,
                  std::string details = {});

// The store step, under the caller's lock. Throws AppError Db.
ActivityEntry insert_activity(SQLite::Database& db, std::string_view level, std::string_view category,
                              std::string_view message, std::string_view details);
void emit_activity(AppState& st, const ActivityEntry& e);
// Newest n first, optionally of one category. Throws AppError Db.
std::vector<ActivityEntry> query_activity(SQLite::Database& db, int64_t n,
                                          const std::optional<std::string>& category);

}  // namespace th
