#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace th::servers {

struct KeyFree {
    void operator()(ssh_key_struct* k) const;
};
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyFree>;

// "~" at the start becomes the home folder, followed directly by the rest of the path.
std::string expand_key_path(const std::string& path);

// Loads a private key file: OpenSSH, PKCS#8 (plain or encrypted), SEC1 EC, PKCS#1 RSA or PuTTY (.ppk).
// Never prompts: an encrypted key without a passphrase fails. Throws AppError Ssh: "RSA_KEY_UNSUPPORTED"
// for a failed RSA file, else "cannot load key <path>: <reason>".
KeyHandle load_private_key(const std::string& path, const std::optional<std::string>& passphrase);

}  // namespace th::servers
