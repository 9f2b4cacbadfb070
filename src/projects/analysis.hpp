#pragma once
#include <re2/re2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th::projects {

// The JSON object one project scan produces and stores: sixteen keys, written in sorted order.
using ScanResult = Json;

// One row of the secret patterns table, compiled.
struct SecretPattern {
    std::shared_ptr<const re2::RE2> re;
    std::string kind;
    // Text every match contains; files without it skip the expression.
    std::string literal;
};

// Compiles one row with the engine's default settings; nothing when it does not compile.
std::optional<SecretPattern> compile_secret_pattern(std::string_view pattern, std::string_view kind,
                                                    std::string_view literal = {});

// Lines of a text: pieces after each line feed, a final line feed starting no further line.
std::uint64_t count_lines(std::string_view text);

// Examines one project folder. Never fails: whatever cannot be read is left out of the counts.
ScanResult analyze_folder(const std::filesystem::path& dir);

}  // namespace th::projects
