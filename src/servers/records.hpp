#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/credentials.hpp"
#include "servers/store.hpp"

namespace th::servers {

// The argument `input` of server_save. Keys it does not list (the flags, the pin, createdAt) are ignored.
struct ServerInput {
    std::optional<std::string> id;
    std::string name, host;
    uint16_t port = 22;
    std::string username, auth_type, key_path;
    bool use_sudo = false;
    std::string kind;
    std::vector<std::string> tags;
    std::string color, notes, default_path;
    // Each: null leaves the stored secret, "" removes it, anything else replaces it.
    std::optional<std::string> password, passphrase, sudo_password;
};

// Throws std::runtime_error with the argument reader's wording (for Args::record).
ServerInput read_server_input(const Json& j);

// Throws error_msg "HOST_USER_REQUIRED" or "INVALID_HOST".
void check_server_input(const ServerInput& in);

// Inserts or updates one row; an existing row keeps its created_at, and keeps its pinned host key only
// while host and port stay the same. Returns the id. Under the caller's lock; throws AppError Db.
std::string upsert_server(SQLite::Database& db, const ServerInput& in);

// Sets the three flags from the credential store; a failed read counts as no secret.
Server with_secret_flags(const platform::CredentialStore& creds, Server s);

}  // namespace th::servers
