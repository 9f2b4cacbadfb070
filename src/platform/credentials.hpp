#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace th::platform {

// The system's credential store: one entry per secret, named by an account text ("server:<id>:password",
// "ai:<provider>") under the service "TarnikHub". On Linux this is the Secret Service (libsecret).
// Every call opens the entry afresh and holds no lock of the application. Failures throw AppError
// Keyring with the store's text; a store that is not there at all (no session bus, or no Secret
// Service on it) is no failing store: it throws KEYRING_UNAVAILABLE with the bus's text, and a read
// whose caller can do without the secret finds no entry in it.
class CredentialStore {
  public:
    // Whether the caller can go on without the secret.
    enum class Need { Required, Optional };

    // How long one call may wait for the store: an unlock prompt left unanswered must not hang a command.
    static constexpr std::chrono::milliseconds kDefaultLimit{60'000};
    explicit CredentialStore(std::chrono::milliseconds limit = kDefaultLimit) : limit_(limit) {}

    // The stored secret, or nothing when the account has no entry (or, for an optional one, when the
    // store is not there). An entry in a keyring that stays locked is no missing entry: KEYRING_LOCKED.
    std::optional<std::string> get_secret(std::string_view account, Need need = Need::Required) const;
    // Applies one secret from a command's input: nothing leaves the entry alone, an empty text removes it,
    // any other text creates or replaces it.
    void store_secret(std::string_view account, const std::optional<std::string>& secret) const;
    // Writes a non-empty secret.
    void set_secret(std::string_view account, std::string_view secret) const;
    // Removes the entry; a missing entry counts as removed.
    void delete_secret(std::string_view account) const;
    // Removes the entry of a record that is going away. A store that is not there at all holds nothing
    // the program can remove now, so that is no failure: the answer is then false (a keyring that is
    // not running now may still hold the entry). A store that is there and fails throws as
    // delete_secret does.
    bool clear_secret(std::string_view account) const;

    std::chrono::milliseconds limit() const { return limit_; }

  private:
    std::chrono::milliseconds limit_;
};

// Checks the entry's attributes against the store's limits (the account as user name at most 513 bytes,
// the target name "<account>.TarnikHub" at most 32767 bytes). Throws AppError Keyring.
void check_keyring_entry(std::string_view account);
// The longest secret: 2560 bytes once encoded as UTF-16 (1280 code units). Throws AppError Keyring.
void check_secret_length(std::string_view secret);

}  // namespace th::platform
