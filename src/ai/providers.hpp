#pragma once
// The configured model providers: their record, row and JSON forms, and the registry's storage. The
// API key never enters the database; it lives in the credential store under provider_account(id).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace th::ai {

struct AiProvider {
    std::string id;
    std::string name;
    // "anthropic", "claude-cli", "gemini-cli", or anything else for an OpenAI-compatible API.
    std::string kind;
    // For the command-line kinds the tool's program path, or empty.
    std::string base_url;
    std::string model;
    float temperature = 0.2f;
    uint32_t max_tokens = 4096;
    bool is_default = false;
    bool has_key = false;  // only the list fills it in
    Json options = Json::object();

    Json to_json() const;
};

struct AiProviderInput {
    std::optional<std::string> id;
    std::string name;
    std::string kind;
    std::string base_url;
    std::string model;
    float temperature = 0.2f;
    uint32_t max_tokens = 4096;
    bool is_default = false;
    // Nothing keeps the stored key, an empty text removes it, any other text replaces it.
    std::optional<std::string> api_key;
    Json options;  // null when absent
};

// Throws std::runtime_error with the reader's wording (for Args::record).
AiProviderInput read_provider_input(const Json& j);

// The credential-store account of a provider's key.
std::string provider_account(std::string_view id);

bool is_cli_kind(std::string_view kind);
// A program inside a packaged desktop application rather than the command-line tool.
bool is_desktop_app_program(const std::filesystem::path& program);

// Reads a row of ai_providers by column name. A column of another storage type is AppError Db.
AiProvider provider_from_row(SQLite::Statement& q);

// With an id that provider, without one the default (else the first row). No row is "NO_AI_PROVIDER".
AiProvider get_provider(SQLite::Database& db, const std::optional<std::string>& id);

// Checks the input's base address and program path (INVALID_URL, "NOT_A_CLI::<path>"); nothing stored.
void check_provider_input(const AiProviderInput& in);
// Writes the row (and moves the default mark to it when asked) in one transaction; answers its id.
std::string upsert_provider(SQLite::Database& db, const AiProviderInput& in);
// Default first, then by name in byte order.
std::vector<AiProvider> list_providers(SQLite::Database& db);
// Gives the name of the provider it removed, or nothing when the id named none.
std::optional<std::string> delete_provider_row(SQLite::Database& db, const std::string& id);

}  // namespace th::ai
