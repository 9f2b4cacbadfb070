#pragma once
// Readers and writers for records in their JSON form. A failure throws std::runtime_error with the
// reader's wording ("missing field `x`", "invalid type: …"), which Args::record turns into the
// invalid-args text of the key being read.
#include <fmt/format.h>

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
