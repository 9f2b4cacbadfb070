#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th::walk {
struct Entry;
}

namespace th::projects {

// One matching line.
struct SearchHit {
    std::string path;  // relative to the project folder, "/" as separator
    uint64_t line = 0;  // first line is 1
    std::string text;   // trimmed, cut to 300 bytes
};

inline constexpr size_t kMaxSearchHits = 1000;
inline constexpr size_t kMaxListedFiles = 20000;
inline constexpr uint64_t kMaxSearchedFile = 5 * 1024 * 1024;
inline constexpr size_t kHitTextBytes = 300;
inline constexpr int64_t kRegexMaxMem = 1 << 20;

// Searches the text files of a project folder (the project walk: ignore rules, no SKIP_DIRS, no
// links), at most one hit per line, stopping at max_hits. Throws "regex: <reason>" for a pattern that
// does not compile and IO when the folder cannot be resolved. Blocking.
std::vector<SearchHit> search_project_files(const std::filesystem::path& root, const std::string& query, bool regex,
                                            bool case_sensitive, size_t max_hits);

// The "/"-separated paths of the project's files in walk order, at most 20,000. Never fails.
std::vector<std::string> list_project_files(const std::filesystem::path& root);

// False for an entry named ".git" or one of SKIP_DIRS (files with those names too).
bool keep_walk_entry(const walk::Entry& e);

Json search_hits_value(const std::vector<SearchHit>& hits);
// Compact JSON array of {path, line, text}.
std::string search_hits_json(const std::vector<SearchHit>& hits);

}  // namespace th::projects
