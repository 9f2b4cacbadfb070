#pragma once
// Where an installed skill or plugin came from: the record kept in its folder, the content hash that
// installs and update checks compute, and the rules that compare them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace th::ext {

inline constexpr const char* kProvenanceFile = ".thb-source.json";

struct Provenance {
    std::string origin, source;
    std::optional<std::string> marketplace, plugin, claude_key, source_path;
    std::string version, sha, hash, installed_at, updated_at;
    Json to_json() const;  // the eleven keys in file order, absent optional values as null
};

// The file's exact text: pretty-printed, two-space indent, no final line feed.
std::string provenance_text(const Provenance& p);
// Replaces the file whole. AppError Io when it cannot be written, Json when a text is not UTF-8.
void write_provenance(const std::filesystem::path& folder, const Provenance& p);
// Strict: "origin" required; a duplicated key, a wrong type (null for a text too) or trailing data
// make the text unreadable. An array of the values in file order reads the same way.
std::optional<Provenance> parse_provenance(std::string_view text);
// None for a missing, unreadable or invalid file; never an error.
std::optional<Provenance> read_provenance(const std::filesystem::path& folder);

// 16 lowercase hex digits of SHA-256 over the first 5000 files (path order, depth 12): each file's
// relative path and its bytes without carriage returns. Links and dependency folders are left out.
std::string hash_folder(const std::filesystem::path& folder, std::size_t max_files = 5000);

std::string current_version(const std::string& version, const std::string& sha, const std::string& hash);
bool update_available(const Provenance& installed, const std::string& version, const std::string& sha,
                      const std::string& hash);

}  // namespace th::ext
