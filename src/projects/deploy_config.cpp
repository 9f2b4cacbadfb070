/*
 * Turns a deploy record into JSON and reads it back strictly, naming the expected type when a
 * value does not fit. All the readers go through one function that feeds the text to a streaming
 * handler and returns a message, empty on success; they differ in whether a failure becomes one of
 * two exception types or simply no configuration. The handler tracks its place with two counters,
 * one for the record's own nesting and one for nesting inside skipped values, and uses them to
 * store, skip or reject. Required keys are checked after parsing, since an absent key raises no
 * event.
 */
#include "projects/deploy_config.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/dispatcher.hpp"
#include "core/error.hpp"

namespace th {

Json deploy_config_to_json(const DeployConfig& c) {
    Json j = Json::object();
    j["serverId"] = c.server_id;
    j["remotePath"] = c.remote_path;
    j["localSubdir"] = c.local_subdir;
    j["excludes"] = c.excludes;
    j["preLocal"] = c.pre_local;
    j["postRemote"] = c.post_remote;
    j["deleteExtra"] = c.delete_extra;
    return j;
}

std::string serialize_deploy_config(const DeployConfig& c) {
    return deploy_config_to_json(c).dump();
}

// An absent configuration becomes JSON null, so a caller can store the result under a key without
// testing first. The keys are assigned in byte order, unlike in deploy_config_to_json; a new field
// has to go into both functions.
Json deploy_config_to_value(const std::optional<DeployConfig>& c) {
    if (!c) return nullptr;
    Json j = Json::object();
    j["deleteExtra"] = c->delete_extra;
    j["excludes"] = c->excludes;
    j["localSubdir"] = c->local_subdir;
    j["postRemote"] = c->post_remote;
    j["preLocal"] = c->pre_local;
    j["remotePath"] = c->remote_path;
    j["serverId"] = c->server_id;
    return j;
}

namespace {

// The order must match kNames, because key() casts the index of the matching name to a Field.
// kCount serves as the array size and as the "no known field" value of field_.
enum Field { kServerId, kRemotePath, kLocalSubdir, kExcludes, kPreLocal, kPostRemote, kDeleteExtra, kCount };
constexpr const char* kNames[kCount] = {"serverId", "remotePath", "localSubdir", "excludes",
                                        "preLocal", "postRemote", "deleteExtra"};

// A streaming reader, so a key given twice is seen (a parsed document would keep only one of them).
class Reader : public nlohmann::json_sax<Json> {
  public:
    DeployConfig cfg;
    std::string error;
    // Lets parse_error() tell text after a complete record from a record that is itself broken.
    bool root_done = false;

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool v) override {
        if (skip_depth_ == 0 && depth_ == 1 && field_ == kDeleteExtra) {
            cfg.delete_extra = v;
            return true;
        }
        return scalar(Json(v));
    }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    // JSON text has no binary values; the override is needed because json_sax declares it pure
    // virtual.
    bool binary(binary_t&) override { return fail("invalid type: bytes"); }
    // Stores a string only where one is wanted: directly under a text field or as a list element.
    // Others go to scalar(), so "excludes": "a" fails as not being a sequence, while a string
    // under an unknown key passes.
    bool string(string_t& v) override {
        if (skip_depth_ == 0) {
            if (depth_ == 1 && field_ == kServerId) return set(cfg.server_id, v);
            if (depth_ == 1 && field_ == kRemotePath) return set(cfg.remote_path, v);
            if (depth_ == 1 && field_ == kLocalSubdir) return set(cfg.local_subdir, v);
            if (depth_ == 2 && list_) {
                list_->push_back(v);
                return true;
            }
        }
        return scalar(Json(v));
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return nested(Json::object());
    }
    bool end_object() override { return close(); }
    // A list may start only directly under one of the three list fields. Arrays elsewhere go to
    // nested(), which skips them under an unknown key and otherwise fails.
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail(invalid_type_reason(Json::array(), "struct DeployConfig"));
        if (skip_depth_ == 0 && depth_ == 1 && is_list(field_)) {
            list_ = list_of(field_);
            depth_ = 2;
            return true;
        }
        return nested(Json::array());
    }
    bool end_array() override {
        if (skip_depth_ == 0 && depth_ == 2 && list_) {
            list_ = nullptr;
            depth_ = 1;
            field_ = kCount;
            return true;
        }
        return close();
    }

    bool key(string_t& k) override {
        // Keys inside a skipped value are not fields of the record: in {"x": {"serverId": 1}} the
        // inner serverId is neither stored nor marked as seen.
        if (depth_ != 1 || skip_depth_ != 0) return true;
        field_ = kCount;
        unknown_ = false;
        for (int f = 0; f < kCount; ++f) {
            if (k == kNames[f]) {
                // Marked when the key arrives, before its value is read, so a repeat fails
                // whatever either value holds.
                if (seen_[f]) return fail(fmt::format("duplicate field `{}`", kNames[f]));
                seen_[f] = true;
                field_ = static_cast<Field>(f);
                return true;
            }
        }
        unknown_ = true;  // its value, whatever it is, is skipped
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // The first message wins, so a reason already recorded by a callback is not replaced by
        // the library's wording.
        if (!error.empty()) return false;
        std::string msg = ex.what();
        // Drop the library's "[json.exception.parse_error.N] " tag; keep its description.
        if (auto p = msg.find("] "); p != std::string::npos && msg.rfind("[json.exception.", 0) == 0)
            msg = msg.substr(p + 2);
        if (root_done) {
            // "parse error at line L, column C: ..." -> "trailing characters at line L, column C"
            std::string where = fmt::format("byte {}", position);
            if (auto a = msg.find("at line "), b = msg.find(':');
                a != std::string::npos && b != std::string::npos && b > a)
                where = msg.substr(a + 3, b - a - 3);
            msg = "trailing characters at " + where;
        }
        error = msg;
        return false;
    }

    // Must run after a successful parse. An empty object parses well but fails here on serverId,
    // which is tested before remotePath; the other keys may be absent and keep their defaults.
    bool finish() {
        if (!error.empty()) return false;
        if (!seen_[kServerId]) return fail("missing field `serverId`");
        if (!seen_[kRemotePath]) return fail("missing field `remotePath`");
        return true;
    }

  private:
    int depth_ = 0;       // 1 inside the root object, 2 inside one of its lists
    int skip_depth_ = 0;  // nesting inside an unknown key's value
    // True from an unknown key until its value begins; scalar() or nested() then clears it.
    bool unknown_ = false;
    Field field_ = kCount;
    bool seen_[kCount] = {};
    // Points into cfg while a list is open and is null otherwise, so cfg must not be moved during
    // parsing.
    std::vector<std::string>* list_ = nullptr;

    static bool is_list(Field f) { return f == kExcludes || f == kPreLocal || f == kPostRemote; }
    // Call only when is_list(f) holds: any field other than the first two tested yields
    // post_remote.
    std::vector<std::string>* list_of(Field f) {
        return f == kExcludes ? &cfg.excludes : f == kPreLocal ? &cfg.pre_local : &cfg.post_remote;
    }
    static const char* expected(Field f) {
        if (is_list(f)) return "a sequence";
        if (f == kDeleteExtra) return "a boolean";
        return "a string";
    }

    // Returning false from a callback makes the library stop parsing, so handlers can return this
    // result directly.
    bool fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }
    bool set(std::string& dst, std::string& v) {
        dst = std::move(v);
        field_ = kCount;
        return true;
    }
    // A scalar value: fine inside an unknown key's value, else it must be what the field wants.
    bool scalar(const Json& v) {
        if (depth_ == 0) return fail(invalid_type_reason(v, "struct DeployConfig"));
        if (skip_depth_ > 0) return true;
        if (depth_ == 2) return fail(invalid_type_reason(v, "a string"));
        if (unknown_) {
            unknown_ = false;
            return true;
        }
        return fail(invalid_type_reason(v, expected(field_)));
    }
    // The kind argument is an empty object or array used just to word the error. For {"x": {"a":
    // [1]}} skip_depth_ goes to 1 at the inner object, 2 at the array, and close() brings it back
    // to 0.
    bool nested(const Json& kind) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (depth_ == 1 && unknown_) {
            unknown_ = false;
            skip_depth_ = 1;
            return true;
        }
        if (depth_ == 2) return fail(invalid_type_reason(kind, "a string"));
        return fail(invalid_type_reason(kind, expected(field_)));
    }
    // With nothing being skipped, the only end that arrives here is the root's, because
    // end_array() handles the record's own lists itself.
    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // The root object ends.
        depth_ = 0;
        root_done = true;
        return true;
    }
};

// Returns the reader's message, empty on success.
std::string read_text(std::string_view text, DeployConfig* out) {
    Reader r;
    bool ok = false;
    try {
        // The final true asks for strict parsing: anything but white space after the root value is
        // an error, which parse_error() reports as trailing characters.
        ok = Json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        if (r.error.empty()) r.error = e.what();
    }
    if (ok && !r.finish()) ok = false;
    // A failure must not yield an empty message, since callers take that as success; hence the
    // fallback text. On failure *out is left untouched.
    if (!ok) return r.error.empty() ? std::string("invalid deploy configuration") : r.error;
    *out = std::move(r.cfg);
    return {};
}

}  // namespace

DeployConfig deserialize_deploy_config(std::string_view text) {
    DeployConfig c;
    std::string err = read_text(text, &c);
    if (!err.empty()) throw AppError::json(err);
    return c;
}

// Dumps the value and reads it again, so a command argument meets the same checks as stored text.
// dump() can itself throw, for example on a string that is not valid UTF-8, and that becomes
// invalid_argument too.
DeployConfig deploy_config_from_value(const Json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        throw std::invalid_argument(e.what());
    }
    DeployConfig c;
    std::string err = read_text(text, &c);
    if (!err.empty()) throw std::invalid_argument(err);
    return c;
}

std::optional<DeployConfig> deploy_config_from_column(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    DeployConfig c;
    // The reader's message is dropped: an unreadable column gives no configuration instead of
    // making the whole project unreadable.
    if (!read_text(*text, &c).empty()) return std::nullopt;
    return c;
}

}  // namespace th
