#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th::projects {

// What one folder holds: the technologies found (sorted by bytes, each once), the kind of application
// and the marker of each rule that fired, in rule order.
struct StackInfo {
    std::vector<std::string> stacks;
    std::string platform = "unknown";
    std::vector<std::string> markers;
};

// Looks at the folder itself only (fixed relative paths, its direct entries, a few small manifests).
// Nothing when no marker was found. Never fails, never walks deeper, writes nothing.
std::optional<StackInfo> detect_stack(const std::filesystem::path& dir);

// The whole file as UTF-8 text; empty when it is missing, not a regular file, 512 KiB or larger,
// unreadable or not valid UTF-8.
std::string read_small_text(const std::filesystem::path& file);

// Names of the folder's direct entries in the order the system lists them, invalid UTF-8 replaced.
// A folder that cannot be listed gives no names.
std::vector<std::string> dir_entry_names(const std::filesystem::path& dir);

// True when an entry name has a "." and the text after its last "." equals one of exts, ignoring
// ASCII case.
bool has_entry_with_extension(const std::filesystem::path& dir, std::initializer_list<std::string_view> exts);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace th::projects
