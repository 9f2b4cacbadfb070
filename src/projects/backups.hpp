#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// One stored copy as the listing shows it (the copy's own path is not sent).
struct BackupEntry {
    std::string id, origin, path, ts;
    int64_t size = 0;
    Json to_json() const;  // id, origin, path, ts, size in that order
};

// Stores a copy of `bytes` under <data>/backups/<origin with ":" as "_">/ and records it. `path` is the
// name the caller knows the file by; `file_name` gives the copy's readable suffix. Throws IO or DB; a
// copy written before a failed insert stays without a row.
void write_backup(AppState& st, const std::string& origin, const std::string& path, const std::string& file_name,
                  std::string_view bytes);

// Backs up the regular file `name` of the open folder `dirfd` (a link is not followed) under origin
// "local:<projectId>", streaming it into the copy. Does nothing when there is no regular file there.
void backup_local_file(AppState& st, const std::string& project_id, const std::string& path, int dirfd,
                       const std::string& name);

// Newest first, at most 50; origin and path compared exactly.
std::vector<BackupEntry> list_backups(AppState& st, const std::string& origin, const std::string& path);
// The text of one copy (lossy UTF-8); only files inside the backups folder are read.
std::string read_backup(AppState& st, const std::string& id);

// The copy's file name: "<uuid>_" and the name with everything but letters, digits, "-" and "." turned
// into "_", cut at a character boundary so the whole fits in 255 bytes.
std::string backup_file_name(const std::string& uuid, const std::string& file_name);

}  // namespace th::projects
