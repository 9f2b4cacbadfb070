#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace th::servers {

// A PuTTY private key file (format 2 or 3, unencrypted or aes256-cbc), checked against its MAC.
struct PpkKey {
    std::string algorithm;     // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string comment;
    std::string public_blob;   // SSH wire encoding
    std::string private_blob;  // decrypted, padding included
};

// Why a .ppk file could not be read; the text never names the key type.
struct PpkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool is_ppk(std::string_view text);
// Throws PpkError.
PpkKey read_ppk(std::string_view text, const std::optional<std::string>& passphrase);
// The same key as an unencrypted OpenSSH private key file ("openssh-key-v1"), which libssh signs with
// for every key type. Throws PpkError for a type it does not know.
std::string ppk_to_openssh(const PpkKey& key);

}  // namespace th::servers
