#include "projects/category.hpp"

#include <vector>

namespace th {

namespace {
struct Keyword {
    std::string_view name, category;
};
constexpr Keyword kKeywords[] = {
    {"public", "public"},   {"opensource", "public"}, {"open-source", "public"}, {"oss", "public"},
    {"private", "private"}, {"personal", "private"},  {"internal", "private"},   {"tools", "tools"},
    {"tool", "tools"},      {"utils", "tools"},       {"utilities", "tools"},
};

// Every keyword is plain ASCII. Of all non-ASCII characters only KELVIN SIGN lower-cases to an
// ASCII letter ("k"), which no keyword holds, so a segment with any non-ASCII byte can never match
// and ASCII lower-casing gives the same answer as full Unicode lower-casing.
std::string_view match(std::string_view segment) {
    std::string lower;
    lower.reserve(segment.size());
    for (char c : segment) {
        if (static_cast<unsigned char>(c) >= 0x80) return {};
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (const auto& k : kKeywords)
        if (lower == k.name) return k.category;
    return {};
}
}  // namespace

std::string category_from_path(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            segments.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    segments.pop_back();  // the project folder itself (or the empty piece after a trailing separator)
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        std::string_view c = match(*it);
        if (!c.empty()) return std::string(c);
    }
    return {};
}

}  // namespace th
