/*
 * Converts provider records between JSON, database rows and structs, and keeps them in the
 * ai_providers table. Input from the page is read by read_provider_input, judged by
 * check_provider_input and stored by upsert_provider; the last does not repeat the checks, so a
 * caller has to run them first. Reading goes through provider_from_row for a single provider as
 * well as for the list. The API key takes no part in the table: upsert_provider ignores it, and
 * provider_account names the place where it is kept.
 */
#include "ai/providers.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <SQLiteCpp/Transaction.h>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ai/cli.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/record_json.hpp"
#include "core/rows.hpp"
#include "projects/services.hpp"

namespace th::ai {

namespace fs = std::filesystem;

namespace {

// The shortest decimal that reads back as the same 32-bit float, so 0.2 shows as 0.2 and not as the
// widened 0.20000000298023224; a whole number keeps its ".0" because the value stays a float.
Json float_json(float f) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(f)) return nullptr;
    return std::strtod(fmt::format("{}", f).c_str(), nullptr);
}

float read_f32(const Json& j, const char* key) {
    const Json& v = record::field(j, key);
    // Whole numbers pass too, so 1 is read as 1.0; a number written as text is refused.
    if (!v.is_number()) throw std::runtime_error(invalid_type_reason(v, "f32"));
    return static_cast<float>(v.get<double>());
}

uint32_t read_u32(const Json& j, const char* key) {
    const Json& v = record::field(j, key);
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    // The JSON library keeps signed and unsigned integers as separate kinds, hence two tests.
    // 4294967295 passes; 4294967296 and -1 fail both and get the "invalid value" message below,
    // while 1.5 or a text gets the wrong-type message.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= kMax) return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= kMax)
        return static_cast<uint32_t>(v.get<int64_t>());
    if (v.is_number_integer())
        throw std::runtime_error(fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
    throw std::runtime_error(invalid_type_reason(v, "u32"));
}

bool read_bool(const Json& j, const char* key) {
    const Json& v = record::field(j, key);
    if (!v.is_boolean()) throw std::runtime_error(invalid_type_reason(v, "a boolean"));
    return v.get<bool>();
}

double col_number(SQLite::Statement& q, const char* name) {
    SQLite::Column c = q.getColumn(name);
    // An integer is taken as well as a real, so a stored 1 reads as 1.0. Text, blob and NULL are
    // errors rather than SQLite's silent conversion to 0.
    if (c.getType() == SQLITE_FLOAT || c.getType() == SQLITE_INTEGER) return c.getDouble();
    throw AppError::db(fmt::format("invalid column type for column {}, expected real", name));
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Trims white space, then double quotes, at both ends.
std::string unquoted_path(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    // Blank text ends here, because the substr below needs a real start position.
    if (b == std::string_view::npos) return {};
    // White space goes before the quotes, so that quotes with blanks around them are still found
    // at the ends. Blanks inside the quotes stay part of the path.
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Json AiProvider::to_json() const {
    return Json{{"id", id},
                {"name", name},
                {"kind", kind},
                {"baseUrl", base_url},
                {"model", model},
                {"temperature", float_json(temperature)},
                {"maxTokens", max_tokens},
                {"isDefault", is_default},
                {"hasKey", has_key},
                {"options", options}};
}

AiProviderInput read_provider_input(const Json& j) {
    // Fields are read in a fixed order and the first bad one throws, so the message names one
    // problem at a time.
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct AiProviderInput"));
    AiProviderInput in;
    in.id = record::opt_string(j, "id");
    in.name = record::req_string(j, "name");
    in.kind = record::req_string(j, "kind");
    in.base_url = record::req_string(j, "baseUrl");
    in.model = record::req_string(j, "model");
    in.temperature = read_f32(j, "temperature");
    in.max_tokens = read_u32(j, "maxTokens");
    in.is_default = read_bool(j, "isDefault");
    in.api_key = record::opt_string(j, "apiKey");
    auto it = j.find("options");
    // Taken over whatever its JSON type; code that looks inside has to test for an object first,
    // as check_provider_input does.
    in.options = it == j.end() ? Json(nullptr) : *it;
    return in;
}

std::string provider_account(std::string_view id) {
    // Id "abc" gives "ai:abc". Keys are looked up under this name, so another format would leave
    // the stored ones unreachable.
    return fmt::format("ai:{}", id);
}

bool is_cli_kind(std::string_view kind) {
    return kind == "claude-cli" || kind == "gemini-cli";
}

bool is_desktop_app_program(const fs::path& program) {
    fs::path dir = program.parent_path();
    // A bare program name has no folder to look in and counts as a command-line tool.
    if (dir.empty()) return false;
    // With the error code passed in, a folder that cannot be examined counts as having no marker
    // instead of throwing.
    std::error_code ec;
    for (const char* marker :
         {"resources/app.asar", "chrome_100_percent.pak", "LICENSES.chromium.html", "v8_context_snapshot.bin"})
        if (fs::exists(dir / marker, ec)) return true;
    return false;
}

AiProvider provider_from_row(SQLite::Statement& q) {
    AiProvider p;
    p.id = col_text(q, "id");
    p.name = col_text(q, "name");
    p.kind = col_text(q, "kind");
    p.base_url = col_text(q, "base_url");
    p.model = col_text(q, "model");
    p.temperature = static_cast<float>(col_number(q, "temperature"));
    p.max_tokens = static_cast<uint32_t>(static_cast<uint64_t>(col_int(q, "max_tokens")));
    p.is_default = col_int(q, "is_default") != 0;
    // Parsing without exceptions keeps one damaged options text from making the whole provider, or
    // the whole list, unreadable.
    p.options = Json::parse(col_text(q, "options"), nullptr, false);
    if (p.options.is_discarded()) p.options = nullptr;
    return p;
}

AiProvider get_provider(SQLite::Database& db, const std::optional<std::string>& id) {
    // An id that matches nothing does not fall back to the default. Without an id, the descending
    // order puts the marked row first and still yields some row when none is marked.
    SQLite::Statement q(db, id ? "SELECT * FROM ai_providers WHERE id=?1"
                               : "SELECT * FROM ai_providers ORDER BY is_default DESC LIMIT 1");
    if (id) q.bind(1, *id);
    if (!q.executeStep()) throw error_code(codes::NO_AI_PROVIDER);
    return provider_from_row(q);
}

void check_provider_input(const AiProviderInput& in) {
    bool web = starts_with(in.base_url, "http://") || starts_with(in.base_url, "https://");
    if (!web && in.kind != "anthropic" && !is_cli_kind(in.kind)) throw error_code(codes::INVALID_URL);
    if (is_cli_kind(in.kind)) {
        std::string path = unquoted_path(in.base_url);
        projects::check_path_text(path);
        // An empty path names no program, so there is nothing to examine.
        if (!path.empty() && is_desktop_app_program(path)) throw error_code(codes::NOT_A_CLI, path);
        // The account folder is made when missing at each run: a relative one would be made in
        // whatever folder the program was started in that time.
        if (in.options.is_object() && in.options.contains("configDir") && in.options["configDir"].is_string())
            if (std::string dir = account_folder(in.options["configDir"].get<std::string>()); !dir.empty())
                projects::check_full_path(dir);
    }
}

std::string upsert_provider(SQLite::Database& db, const AiProviderInput& in) {
    std::string id = in.id ? *in.id : new_uuid();
    std::string base = in.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // One transaction: a failed write must not leave the registry without its default.
    SQLite::Transaction tx(db);
    // Clears the mark on the other rows before the write below sets it on this one, so two
    // defaults never remain.
    if (in.is_default) db.exec("UPDATE ai_providers SET is_default=0");
    // An id not yet in the table inserts a row even when the caller supplied it. The numbered
    // parameters serve both the insert and the update, so each is bound once.
    SQLite::Statement q(db,
                        "INSERT INTO ai_providers (id,name,kind,base_url,model,temperature,max_tokens,is_default,options) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) "
                        "ON CONFLICT(id) DO UPDATE SET name=?2,kind=?3,base_url=?4,model=?5,temperature=?6,"
                        "max_tokens=?7,is_default=?8,options=?9");
    q.bind(1, id);
    q.bind(2, in.name);
    q.bind(3, in.kind);
    q.bind(4, base);
    q.bind(5, in.model);
    q.bind(6, static_cast<double>(in.temperature));
    q.bind(7, static_cast<int64_t>(in.max_tokens));
    q.bind(8, in.is_default ? 1 : 0);
    // Null is stored as an empty object. dump() throws on text that is not UTF-8; the transaction
    // is then rolled back, and a cleared default mark comes back.
    q.bind(9, in.options.is_null() ? std::string("{}") : in.options.dump());
    q.exec();
    tx.commit();
    return id;
}

std::vector<AiProvider> list_providers(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT * FROM ai_providers ORDER BY is_default DESC, name");
    std::vector<AiProvider> out;
    while (q.executeStep()) out.push_back(provider_from_row(q));
    return out;
}

std::optional<std::string> delete_provider_row(SQLite::Database& db, const std::string& id) {
    // RETURNING gives the name in the same statement, so no separate read can disagree with what
    // was deleted.
    SQLite::Statement q(db, "DELETE FROM ai_providers WHERE id=?1 RETURNING name");
    q.bind(1, id);
    std::optional<std::string> name;
    while (q.executeStep()) name = q.getColumn(0).getString();
    return name;
}

}  // namespace th::ai
