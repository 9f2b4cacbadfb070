#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace th {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
// Whether any character is Unicode white space (invalid bytes are not).
bool contains_unicode_space(std::string_view s);
// A JSON array of strings; anything else gives the empty list.
std::vector<std::string> parse_string_list(std::string_view text);
// Throws error_msg("invalid <what>") for a value that could break a command line or a header.
void ensure_single_line(std::string_view value, std::string_view what);
// The lines of a text: each ends at "\n" (a "\r" before it goes); a final line feed starts no
// further line, and an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);
// Cuts long program output to n bytes (at a character boundary) with its notice.
std::string truncate_output(std::string_view text, std::size_t n);

}  // namespace th
