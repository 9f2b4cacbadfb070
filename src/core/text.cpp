/*
 * Text helpers that work on bytes which may not be valid UTF-8. lossy_utf8, trim_unicode and
 * contains_unicode_space go through decode_at, which gives one character's length or the length of
 * the bad part to step over. The remaining functions look for single ASCII bytes, parse JSON or
 * cut at a character boundary.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"

namespace th {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence a lead byte starts and the allowed range of its second byte
// (the table of well-formed UTF-8 byte sequences); 0 for a byte that can never start one.
struct Lead {
    int len;
    // Bounds for the second byte only; later ones may be anything from 0x80 to 0xBF.
    unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
    // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    // A second byte below 0xA0 would spell a character that fits in two bytes.
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

// Decodes one character at s[i]; returns its length, or 0 when the bytes there are not well formed.
// `bad` gets the length of the maximal invalid subpart in that case.
size_t decode_at(std::string_view s, size_t i, char32_t* cp, size_t* bad) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    Lead l = lead_of(b);
    if (l.len == 0) {
        *bad = 1;
        return 0;
    }
    // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4.
    char32_t v = l.len == 2 ? (b & 0x1F) : l.len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < l.len; ++k) {
        // The text ends inside the sequence; the k bytes seen so far form one bad part.
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
        if (c < lo || c > hi) {
            *bad = k;
            return 0;
        }
        // Each further byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
        v = (v << 6) | (c & 0x3F);
    }
    *cp = v;
    return static_cast<size_t>(l.len);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Start of the character that ends just before `end`, or npos when the bytes there are not one.
size_t char_start_before(std::string_view s, size_t end) {
    size_t start = end;
    while (start > 0 && end - start < 4) {
        --start;
        unsigned char b = static_cast<unsigned char>(s[start]);
        // The first byte that is not a continuation byte; whether it really starts a character
        // that reaches `end` is left to the caller.
        if ((b & 0xC0) != 0x80) return start;
    }
    return std::string_view::npos;
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        size_t bad = 0;
        size_t n = decode_at(bytes, i, &cp, &bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            // At least 1 whenever n is 0, so the loop always moves on.
            i += bad;
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        char32_t cp;
        size_t bad;
        size_t n = decode_at(s, b, &cp, &bad);
        if (!n || !is_unicode_space(cp)) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = char_start_before(s, e);
        if (start == std::string_view::npos || start < b) break;
        char32_t cp;
        size_t bad;
        size_t n = decode_at(s, start, &cp, &bad);
        // The length test refuses a character that stops short of `e`, as with a stray
        // continuation byte after a space.
        if (n != e - start || !is_unicode_space(cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

bool contains_unicode_space(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        size_t bad = 0;
        size_t n = decode_at(s, i, &cp, &bad);
        if (n && is_unicode_space(cp)) return true;
        i += n ? n : bad;
    }
    return false;
}

std::vector<std::string> parse_string_list(std::string_view text) {
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        // One element of another type empties the whole result, not just its own place.
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

void ensure_single_line(std::string_view value, std::string_view what) {
    // The explicit length 3 keeps the leading NUL in the set; a plain C string would end there.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        throw error_msg(fmt::format("invalid {}", what));
}

std::string truncate_output(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    // Steps back while text[k] is a continuation byte. With n = 2, "a" followed by a two-byte
    // character is cut to "a" and the notice counts 2 bytes. The notice comes on top of n.
    size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    return fmt::format("{}\n\u2026 [truncated {} bytes]", text.substr(0, k), text.size() - k);
}

std::vector<std::string_view> split_lines(std::string_view out) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Ends here when the last line has no line feed; otherwise `start` reaches the size and
        // the loop stops by itself.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace th
