#pragma once
// Readers and writers for records in their JSON form. A failure throws std::runtime_error with the
// reader's wording ("missing field `x`", "invalid type: …"), which Args::record turns into the
// invalid-args text of the key being read.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/json.hpp"

namespace th::record {

inline Json list_json(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

inline const Json& field(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
    return *it;
}

inline std::string req_string(const Json& j, const char* key) {
    const Json& v = field(j, key);
    if (!v.is_string()) throw std::runtime_error(invalid_type_reason(v, "a string"));
    return v.get<std::string>();
}

// A whole number from 0 to max; `type_name` is how the reader names the type ("u16", "u32").
inline uint64_t req_unsigned(const Json& j, const char* key, uint64_t max, const char* type_name) {
    const Json& v = field(j, key);
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        uint64_t n = v.is_number_unsigned() ? v.get<uint64_t>() : uint64_t(v.get<int64_t>());
        if (n <= max) return n;
    }
    if (v.is_number_integer())
        throw std::runtime_error(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), type_name));
    throw std::runtime_error(invalid_type_reason(v, type_name));
}

inline std::vector<std::string> string_list(const Json& v) {
    if (!v.is_array()) throw std::runtime_error(invalid_type_reason(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) throw std::runtime_error(invalid_type_reason(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Missing and null both read as absent.
inline const Json* optional_field(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<std::string> opt_string(const Json& j, const char* key) {
    const Json* v = optional_field(j, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw std::runtime_error(invalid_type_reason(*v, "a string"));
    return v->get<std::string>();
}

}  // namespace th::record
