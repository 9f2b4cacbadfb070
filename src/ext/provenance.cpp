/*
 * Keeps the record of where an installed extension came from, and decides whether a newer one
 * exists. The table kFields drives both directions: provenance_text and to_json walk it to write,
 * and StrictReader looks keys or array positions up in it to read. write_provenance replaces the
 * file through a temporary one, and read_provenance reduces any trouble to "no record".
 * hash_folder condenses a folder's content into a short text, which update_available compares when
 * no commit ids are known on both sides.
 */
#include "ext/provenance.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "ext/root.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

// One key of the file; `optional` tells whether null may stand in place of a text.
struct Field {
    const char* key;
    bool optional;
};
// The position of a row is its identity: text_field, optional_field and the array form of the file
// all count on it. Moving or adding a row means changing the two switches as well.
constexpr std::array<Field, 11> kFields{{{"origin", false},
                                         {"source", false},
                                         {"marketplace", true},
                                         {"plugin", true},
                                         {"claudeKey", true},
                                         {"sourcePath", true},
                                         {"version", false},
                                         {"sha", false},
                                         {"hash", false},
                                         {"installedAt", false},
                                         {"updatedAt", false}}};

// The record's field of each position of kFields.
std::string* text_field(Provenance& p, std::size_t i) {
    switch (i) {
        case 0: return &p.origin;
        case 1: return &p.source;
        case 6: return &p.version;
        case 7: return &p.sha;
        case 8: return &p.hash;
        case 9: return &p.installed_at;
        case 10: return &p.updated_at;
        default: return nullptr;
    }
}
// The counterpart of text_field for positions 2 to 5. Between them the two switches must cover
// each row of kFields.
std::optional<std::string>* optional_field(Provenance& p, std::size_t i) {
    switch (i) {
        case 2: return &p.marketplace;
        case 3: return &p.plugin;
        case 4: return &p.claude_key;
        case 5: return &p.source_path;
        default: return nullptr;
    }
}
std::optional<std::string> field_value(const Provenance& p, std::size_t i) {
    // The const is cast away only to reuse the two lookups; nothing is written through the
    // pointer. The dereference below relies on a position unknown to text_field being known to
    // optional_field.
    auto& q = const_cast<Provenance&>(p);
    if (auto* t = text_field(q, i)) return *t;
    return *optional_field(q, i);
}

// Reads the file without building a document, so that a duplicated key or a null is seen (a DOM
// parse would keep the last value of a key and accept any type).
class StrictReader {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Provenance record;
    // Set once position 0 has received a text; parse_provenance refuses a record without it.
    bool has_origin = false;

    // A callback that returns false ends the parse and makes the text invalid. null() is the only
    // one to pass true as is_null, since null is the one value besides text that a listed key may
    // take.
    bool null() { return value(std::nullopt, true); }
    bool boolean(bool) { return value(std::nullopt, false); }
    bool number_integer(number_integer_t) { return value(std::nullopt, false); }
    bool number_unsigned(number_unsigned_t) { return value(std::nullopt, false); }
    bool number_float(number_float_t, const string_t&) { return value(std::nullopt, false); }
    bool string(string_t& s) { return value(s, false); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Mode::Object); }
    bool start_array(std::size_t) { return open(Mode::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        if (skip_ > 0) return true;
        // Unknown keys are remembered as well, so repeating one also rejects the record. Keys
        // inside a skipped value never get here.
        if (!seen_.insert(k).second) return false;
        // Stays -1 for a key missing from kFields, which tells open() and value() to ignore what
        // follows it.
        field_ = -1;
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (k == kFields[i].key) field_ = static_cast<int>(i);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    enum class Mode { None, Object, Array };

    // skip_ counts the open brackets inside an ignored value. For {"x": {"y": [1]}} it goes to 1
    // at the inner object and 2 at the array, and the two closing brackets bring it back to 0.
    bool open(Mode m) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (mode_ == Mode::None) {
            mode_ = m;
            return true;
        }
        // A nested value is the wrong type for every listed key; an unknown key's value is skipped.
        if (mode_ == Mode::Object && field_ < 0) {
            skip_ = 1;
            return true;
        }
        return false;
    }
    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        return true;
    }
    // Stores one scalar and says whether parsing may go on. In an object the last key gives the
    // position, in an array a running count does.
    bool value(const std::optional<std::string>& text, bool is_null) {
        if (skip_ > 0) return true;
        int index = field_;
        if (mode_ == Mode::Array) {
            index = static_cast<int>(next_++);
            // A twelfth array value is refused, whereas a short array is fine: ["a", "b"] sets
            // origin and source and leaves the other fields at their defaults.
            if (index >= static_cast<int>(kFields.size())) return false;
        } else if (mode_ != Mode::Object) {
            return false;  // a bare value is no record
        }
        if (index < 0) return true;
        auto i = static_cast<std::size_t>(index);
        if (i == 0) has_origin = text.has_value();
        if (text) {
            if (auto* t = text_field(record, i)) *t = *text;
            else *optional_field(record, i) = *text;
            return true;
        }
        // Reached without a text: a null passes for the optional fields, a number or boolean for
        // none of the listed ones.
        return is_null && kFields[i].optional;
    }

    Mode mode_ = Mode::None;
    int field_ = -1;
    std::size_t next_ = 0;
    int skip_ = 0;
    std::set<std::string> seen_;
};

// Frees the digest context on each way out of hash_folder, exceptions included. Copying it would
// free the context twice.
struct DigestCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

// The record file is left out because it holds the hash itself: writing it would otherwise change
// what the next hash_folder returns.
bool skipped_component(const fs::path& p) {
    for (const auto& c : p) {
        const auto& s = c.native();
        if (s == ".git" || s == "node_modules" || s == kProvenanceFile || s == "__pycache__") return true;
    }
    return false;
}

// The bytes of a regular file; a link or special file swapped in after the walk reads as nothing.
void feed_file(EVP_MD_CTX* ctx, const fs::path& file) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO
    // that has no writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        // Dropping carriage returns gives a checkout with CRLF line ends the same hash as one with
        // LF. Each byte is judged alone, so a pair split across two reads makes no difference.
        auto end = std::remove(buf, buf + n, '\r');
        EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(end - buf));
    }
    ::close(fd);
}

}  // namespace

Json Provenance::to_json() const {
    Json j = Json::object();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto v = field_value(*this, i);
        j[kFields[i].key] = v ? Json(*v) : Json();
    }
    return j;
}

// Assembled by hand so that the keys follow kFields, whatever order a JSON object would keep.
// dump() escapes the texts and throws on invalid UTF-8.
std::string provenance_text(const Provenance& p) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto v = field_value(p, i);
        if (i) out += ",\n";
        out += "  " + Json(kFields[i].key).dump() + ": " + (v ? Json(*v).dump() : std::string("null"));
    }
    out += "\n}";
    return out;
}

void write_provenance(const fs::path& folder, const Provenance& p) {
    std::string text;
    try {
        // Built before any file is touched, so a text that cannot be encoded leaves the existing
        // record as it was.
        text = provenance_text(p);
    } catch (const Json::exception& e) {
        throw AppError::json(e.what());
    }
    fs::path file = folder / kProvenanceFile;
    // In the same folder as the record, so the rename below stays on one file system and readers
    // see either the old file or the complete new one.
    fs::path tmp = folder / (std::string(kProvenanceFile) + ".tmp-" + new_uuid().substr(0, 8));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the check because buffered data may fail to reach the disk only at this
        // point.
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw AppError::io("cannot write " + file.string());
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw AppError::io(ec.message());
    }
}

std::optional<Provenance> parse_provenance(std::string_view text) {
    StrictReader r;
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but whitespace after the record.
        ok = Json::sax_parse(text, &r, nlohmann::detail::input_format_t::json, true);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!ok || !r.has_origin) return std::nullopt;
    return r.record;
}

std::optional<Provenance> read_provenance(const fs::path& folder) {
    std::error_code ec;
    fs::path file = folder / kProvenanceFile;
    // symlink_status does not follow links, so a linked record counts as none, just like a missing
    // one.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    try {
        return parse_provenance(read_utf8_file(file, 1u << 20));
    } catch (...) {
        return std::nullopt;
    }
}

std::string hash_folder(const fs::path& folder, std::size_t max_files) {
    std::vector<fs::path> files;
    for (auto& p : walk_folder(folder, 12)) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(p, ec)) || skipped_component(p)) continue;
        files.push_back(std::move(p));
    }
    // Must come before the cut: the walk has no fixed order, and cutting an unsorted list could
    // select other files on the next run.
    std::sort(files.begin(), files.end());
    if (files.size() > max_files) files.resize(max_files);

    DigestCtx d;
    EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr);
    for (const auto& f : files) {
        fs::path rel = f.lexically_relative(folder);
        // A path that does not lie below the folder is hashed under its full text. Relative names
        // let the same content in two places give the same hash.
        std::string name = (rel.empty() || *rel.begin() == "..") ? f.string() : rel.generic_string();
        name = lossy_utf8(name);
        std::replace(name.begin(), name.end(), '\\', '/');
        EVP_DigestUpdate(d.ctx, name.data(), name.size());
        feed_file(d.ctx, f);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(d.ctx, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Eight bytes of the digest give sixteen digits; the byte 0xA7 becomes "a7".
    for (unsigned i = 0; i < 8; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The most telling label that is known: the declared version, else the first 12 characters of the
// commit id, else the content hash.
std::string current_version(const std::string& version, const std::string& sha, const std::string& hash) {
    if (!version.empty()) return version;
    if (!sha.empty()) return sha.substr(0, 12);
    return hash;
}

// The first kind of evidence known on both sides decides, and the later ones are not consulted:
// with equal commit ids the answer is false even if the versions differ. Any difference counts, so
// going from "1.2" to "1.1" is an update too. With nothing to compare the answer is false.
bool update_available(const Provenance& installed, const std::string& version, const std::string& sha,
                      const std::string& hash) {
    if (!installed.sha.empty() && !sha.empty()) return installed.sha != sha;
    if (!installed.hash.empty() && !hash.empty()) return installed.hash != hash;
    if (!installed.version.empty() && !version.empty()) return installed.version != version;
    return false;
}

}  // namespace th::ext
