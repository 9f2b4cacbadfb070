#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// One entry of a folder listing, local or remote.
struct FileEntry {
    std::string name;
    std::string path;  // relative to the project folder, "/" as separator
    bool is_dir = false;
    uint64_t size = 0;
    std::optional<int64_t> modified;  // whole seconds since 1970; absent before 1970
    std::optional<std::string> permissions;
    Json to_json() const;  // name, path, isDir, size, modified, permissions in that order
};

// Folders first, then by lower-cased name (byte order of the UTF-8); stable for equal keys.
void sort_file_entries(std::vector<FileEntry>& entries);

// Limits of the text reader.
inline constexpr uint64_t kMaxTextFile = 5 * 1024 * 1024;
inline constexpr size_t kBinaryProbe = 8000;

std::vector<FileEntry> list_project_dir(AppState& st, const std::string& project_id, const std::string& path);
// FILE_TOO_LARGE above 5 MiB, BINARY_FILE for a NUL among the first 8000 bytes; lossy UTF-8 otherwise.
std::string read_project_text(AppState& st, const std::string& project_id, const std::string& path);
// The same checks; the bytes unchanged.
std::string read_project_bytes(AppState& st, const std::string& project_id, const std::string& path);
// When a save waits for its bytes to reach the disk. Always: before the name points at them.
// WhenReplacing: only when an old file is replaced; a new file that can be fetched again (a download)
// does not wait, so a power cut right after may leave it missing or empty, but never costs an old file.
enum class SaveFlush { Always, WhenReplacing };
// Backs the old file up, then replaces it in one rename; a failure leaves the old file whole.
void write_project_file(AppState& st, const std::string& project_id, const std::string& path, std::string_view bytes,
                        SaveFlush flush = SaveFlush::Always);
void create_project_entry(AppState& st, const std::string& project_id, const std::string& path, bool is_dir);
void rename_project_entry(AppState& st, const std::string& project_id, const std::string& from, const std::string& to);
void delete_project_entry(AppState& st, const std::string& project_id, const std::string& path);

// The temporary name of a save beside its target: ".thb-tmp-" and eight hex digits, whatever the
// target's name.
std::string temp_save_name(const std::string& file_name, const std::string& hex8);

// Removes the temporary files of saves cut short inside project folders: only those the program noted
// it was writing, reached beneath the project folder without following links.
void sweep_stale_saves(AppState& st);

}  // namespace th::projects
