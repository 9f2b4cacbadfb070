/*
 * Reads a command's JSON arguments as typed values and words the errors for those that do not fit.
 * Required readers go through value(), which throws when the key is absent; optional ones go
 * through optional_value, which treats an absent key, a null and a non-object argument value alike
 * as not given. Both then apply the same type rules, and each failure is an InvalidArgs whose text
 * names the key and the command.
 */
#include "core/args.hpp"

#include <fmt/format.h>

namespace th {

// ---- argument reading ---------------------------------------------------------------------------

std::string invalid_type_reason(const Json& found, std::string_view expected) {
    // Describes the value found, then what was wanted: 5 where text is needed gives "invalid type:
    // integer `5`, expected a string". Arrays and objects are named by kind only, so their
    // contents stay out of the message.
    std::string what;
    switch (found.type()) {
        case Json::value_t::null:
            what = "null";
            break;
        case Json::value_t::boolean:
            what = fmt::format("boolean `{}`", found.get<bool>());
            break;
        case Json::value_t::number_integer:
            what = fmt::format("integer `{}`", found.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            what = fmt::format("integer `{}`", found.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            what = fmt::format("floating point `{}`", found.dump());
            break;
        case Json::value_t::string:
            // dump() supplies the quotes and escapes, so a quote or line break inside the text
            // cannot blur where it ends.
            what = fmt::format("string {}", found.dump());
            break;
        case Json::value_t::array:
            what = "sequence";
            break;
        case Json::value_t::object:
            what = "map";
            break;
        default:
            what = "value";
            break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string Args::invalid_text(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

// The reason repeats the command and key inside the general wording: "invalid args `url` for
// command `window open_url`: command window open_url missing required key url".
std::string Args::missing_text(std::string_view key) const {
    return invalid_text(key, fmt::format("command {} missing required key {}", cmd_, key));
}

// A key holding null counts as absent here, in line with the optional readers but unlike value().
bool Args::has(std::string_view key) const {
    if (!v_.is_object()) return false;
    auto it = v_.find(std::string(key));
    return it != v_.end() && !it->is_null();
}

// Returns a reference into the arguments, not a copy. A null under the key is returned as found,
// so a required reader reports it as a wrong type and not as a missing key.
const Json& Args::value(std::string_view key) const {
    if (v_.is_object()) {
        auto it = v_.find(std::string(key));
        if (it != v_.end()) return *it;
    }
    throw InvalidArgs{missing_text(key)};
}

namespace {
// The null pointer stands for "not given"; the opt_ readers turn it into nullopt, while a value of
// the wrong type still throws.
const Json* optional_value(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    if (it == v.end() || it->is_null()) return nullptr;
    return &*it;
}
}  // namespace

std::string Args::str(std::string_view key) const {
    const Json& j = value(key);
    if (!j.is_string()) throw InvalidArgs{invalid_text(key, invalid_type_reason(j, "a string"))};
    return j.get<std::string>();
}

std::optional<std::string> Args::opt_str(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    if (!j->is_string()) throw InvalidArgs{invalid_text(key, invalid_type_reason(*j, "a string"))};
    return j->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
    const Json& j = value(key);
    // Nothing is converted: 0, 1 and "true" are all refused.
    if (!j.is_boolean()) throw InvalidArgs{invalid_text(key, invalid_type_reason(j, "a boolean"))};
    return j.get<bool>();
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    if (!j->is_boolean()) throw InvalidArgs{invalid_text(key, invalid_type_reason(*j, "a boolean"))};
    return j->get<bool>();
}

namespace {
int64_t read_i64(const Args& a, std::string_view key, const Json& j) {
    // The JSON library stores parsed non-negative integers as unsigned and also reports those as
    // integers, hence the double test: -5 returns here, 5 on the next line.
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
    if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(j.get<uint64_t>());
    // Only integers above INT64_MAX get this far, such as 9223372036854775808; they have the right
    // type but do not fit, so the text says "invalid value". A float such as 5.0 falls to the type
    // error below.
    if (j.is_number_unsigned())
        throw InvalidArgs{
            a.invalid_text(key, fmt::format("invalid value: integer `{}`, expected i64", j.dump()))};
    throw InvalidArgs{a.invalid_text(key, invalid_type_reason(j, "i64"))};
}
uint64_t read_u64(const Args& a, std::string_view key, const Json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    // A value built in code rather than parsed keeps its signed type even when it is not negative.
    if (j.is_number_integer() && j.get<int64_t>() >= 0) return uint64_t(j.get<int64_t>());
    // What is left among the integers is negative: -1 gives "invalid value: integer `-1`, expected
    // u64".
    if (j.is_number_integer())
        throw InvalidArgs{
            a.invalid_text(key, fmt::format("invalid value: integer `{}`, expected u64", j.dump()))};
    throw InvalidArgs{a.invalid_text(key, invalid_type_reason(j, "u64"))};
}
}  // namespace

int64_t Args::integer(std::string_view key) const {
    return read_i64(*this, key, value(key));
}

std::optional<int64_t> Args::opt_integer(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    return read_i64(*this, key, *j);
}

uint64_t Args::unsigned_integer(std::string_view key) const {
    return read_u64(*this, key, value(key));
}

std::optional<uint64_t> Args::opt_unsigned(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    return read_u64(*this, key, *j);
}

namespace {
// One element that is not a string fails the whole list. The message names the list's key but
// describes the element, so ["a", 3] reports "integer `3`, expected a string".
std::vector<std::string> read_str_list(const Args& a, std::string_view key, const Json& j) {
    if (!j.is_array()) throw InvalidArgs{a.invalid_text(key, invalid_type_reason(j, "a sequence"))};
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) throw InvalidArgs{a.invalid_text(key, invalid_type_reason(e, "a string"))};
        out.push_back(e.get<std::string>());
    }
    return out;
}
}  // namespace

std::vector<std::string> Args::str_list(std::string_view key) const {
    return read_str_list(*this, key, value(key));
}

// An empty array gives an empty list, which callers can tell from nullopt for a key that is absent
// or null.
std::optional<std::vector<std::string>> Args::opt_str_list(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    return read_str_list(*this, key, *j);
}

}  // namespace th
