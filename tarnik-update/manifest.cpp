/*
 * Turns the manifest's JSON text into a checked Manifest and decides which of two versions is
 * later. parse_manifest lets the JSON library's event parser fill a StrictBuilder, then reads the
 * finished document through the small field helpers. Failed checks end in invalid(), so a caller
 * sees the same error text whatever was wrong. Version comparison works on its own: is_newer
 * compares the number lists that version_numbers draws from both texts.
 */
#include "tarnik-update/manifest.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace th::update {

namespace {

// Builds the document like the library's own DOM parser, but fails on a key given twice in one
// object: the library would silently keep the last.
class StrictBuilder : public nlohmann::json_sax<Json> {
  public:
    Json root;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    // Returning false stops the parser and makes sax_parse return false, so {"a":1,"a":2} fails at
    // the second "a". The check is per object: the same key in a nested object is fine.
    bool key(string_t& k) override {
        Json& obj = *stack_.back();
        if (obj.contains(k)) return false;
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    // The open containers, outermost first, as pointers into root. They stay valid because only
    // the innermost container grows; an array that reallocates moves only children already closed
    // and popped.
    std::vector<Json*> stack_;
    // One pending key is enough: its value comes next, and place uses the key before a nested
    // object can overwrite it.
    std::string key_;

    // Stores a value where the parser currently stands and returns its address there, which open
    // needs. For {"a":[1]}, the object becomes root, the array goes into its slot "a", and 1 is
    // appended to that array.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    // The container is stored empty and then filled in place through the pushed pointer, so close
    // only has to pop.
    bool open(Json v) {
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

[[noreturn]] void invalid() {
    throw error_msg(std::string(kInvalidManifest));
}

// A null pointer means the key is absent; a key holding JSON null still gives a valid pointer, and
// callers rely on that difference.
const Json* field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Optional covers absence only: a present value that is not a string, null included, is rejected
// even when `required` is false.
std::string text_field(const Json& obj, const char* key, bool required) {
    const Json* v = field(obj, key);
    if (!v) {
        if (required) invalid();
        return {};
    }
    if (!v->is_string()) invalid();
    return v->get<std::string>();
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The version becomes part of a file name in the update folder.
bool is_safe_version(std::string_view v) {
    // No '/' gets through, so the text stays within one path component: "1.2.0-rc.1+5" passes,
    // "1.2/3" does not.
    return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                      c == '+' || c == '-';
           });
}

std::optional<Asset> asset_field(const Json& obj, const char* key) {
    const Json* v = field(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) invalid();
    Asset a;
    a.url = text_field(*v, "url", true);
    a.sha256 = text_field(*v, "sha256", false);
    if (!a.sha256.empty() && !is_hex64(a.sha256)) invalid();
    if (const Json* size = field(*v, "size")) {
        // Rejects negative numbers, fractions and strings; without the key, size stays 0.
        if (!size->is_number_unsigned()) invalid();
        a.size = size->get<std::uint64_t>();
    }
    return a;
}

}  // namespace

Manifest parse_manifest(std::string_view text) {
    StrictBuilder b;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || !b.root.is_object()) invalid();
    const Json& doc = b.root;

    Manifest m;
    m.version = text_field(doc, "version", true);
    if (!is_safe_version(m.version)) invalid();
    m.date = text_field(doc, "date", false);
    if (const Json* notes = field(doc, "notes")) {
        if (!notes->is_array()) invalid();
        for (const Json& n : *notes) {
            if (!n.is_string()) invalid();
            m.notes.push_back(n.get<std::string>());
        }
    }
    // data() can serve as a C string here because the view covers a whole string literal.
    m.package = asset_field(doc, kPlatformKey.data());
    // A malformed phone entry rejects the whole manifest, but unlike this platform's package it
    // may lack a checksum.
    m.android = asset_field(doc, "android");
    // Nothing is installed unverified.
    if (m.package && m.package->sha256.empty()) invalid();
    return m;
}

// "v1.12.0-rc1" gives {1, 12, 0}, as "rc1" is not a number and ends the list; "1..2" gives {1}; a
// text without a leading number gives an empty list.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
    while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    // start may equal the size after a trailing separator: "1." then yields an empty piece, which
    // ends the loop.
    while (start <= version.size()) {
        std::size_t end = version.find_first_of(".-+", start);
        if (end == std::string_view::npos) end = version.size();
        // '+' splits, so no piece carries a sign; an empty piece ends the numbers.
        std::string_view piece = version.substr(start, end - start);
        if (piece.empty()) break;
        std::uint64_t n = 0;
        bool ok = true;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests n * 10 + d against the limit without overflowing. With n =
            // 1844674407370955161, d = 5 still fits as the largest 64-bit value, while d = 6 is
            // refused and ends the list.
            if (n > (UINT64_MAX - d) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + d;
        }
        if (!ok) break;
        out.push_back(n);
        start = end + 1;
    }
    return out;
}

// The first differing number decides, compared as a number: "1.10.0" is newer than "1.9.9". "1.2"
// and "1.2.0" tie, as do "1.2.0-rc1" and "1.2.0", and a tie is not newer.
bool is_newer(std::string_view offered, std::string_view current) {
    auto a = version_numbers(offered);
    auto b = version_numbers(current);
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = i < a.size() ? a[i] : 0;
        std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace th::update
