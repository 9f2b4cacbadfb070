#pragma once
// A record's fields are described once, as a tuple of fields (JSON key, column, member); its JSON
// form and its reading from a row both come from that one description:
//
//   inline const auto kDeployFields = std::make_tuple(
//       record::field("id", "id", &DeployRecord::id),
//       record::field("projectId", "project_id", &DeployRecord::project_id), ...);
//   Json DeployRecord::to_json() const { return record::to_json(*this, kDeployFields); }
//   DeployRecord r = record::from_row<DeployRecord>(q, kDeployFields);
//
// A field with no column (nullptr) is only written. A column is read by the member's type and must
// hold that storage type (core/rows.hpp): anything else is AppError Db.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/rows.hpp"

namespace th::record {

template <class R, class M>
struct Field {
    std::string_view key;
    const char* column;
    M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, const char* column, M R::*member) {
    return {key, column, member};
}

template <class T>
Json value(const T& v) {
    return Json(v);
}
template <class T>
Json value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The keys in field order.
template <class R, class... F>
Json to_json(const R& r, const std::tuple<F...>& fields) {
    Json j = Json::object();
    std::apply([&](const auto&... f) { ((j[std::string(f.key)] = value(r.*(f.member))), ...); }, fields);
    return j;
}

void read_column(SQLite::Statement& q, const char* column, std::string& out);
void read_column(SQLite::Statement& q, const char* column, std::optional<std::string>& out);
void read_column(SQLite::Statement& q, const char* column, int64_t& out);
void read_column(SQLite::Statement& q, const char* column, bool& out);
// Out of range is AppError Db.
void read_column(SQLite::Statement& q, const char* column, uint16_t& out);
// A JSON list of strings in a text column; anything else reads as the empty list.
void read_column(SQLite::Statement& q, const char* column, std::vector<std::string>& out);

template <class R, class... F>
R from_row(SQLite::Statement& q, const std::tuple<F...>& fields) {
    R r{};
    std::apply(
        [&](const auto&... f) {
            ((f.column ? read_column(q, f.column, r.*(f.member)) : void()), ...);
        },
        fields);
    return r;
}

}  // namespace th::record
