#include "servers/keys.hpp"

#include <libssh/libssh.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "platform/folders.hpp"
#include "servers/ppk.hpp"

namespace th::servers {

void KeyFree::operator()(ssh_key_struct* k) const {
    ssh_key_free(k);
}

std::string expand_key_path(const std::string& path) {
    return platform::expand_home(path);
}

namespace {

constexpr std::streamsize kMaxKeyFile = 1 << 20;

// Whether the key text says it is encrypted, for a clearer message than libssh gives (it gives none).
bool looks_encrypted(const std::string& text) {
    if (text.find("ENCRYPTED") != std::string::npos) return true;  // PKCS#8 and legacy PEM
    size_t b = text.find("-----BEGIN OPENSSH PRIVATE KEY-----");
    if (b == std::string::npos) return false;
    // An OpenSSH key names its cipher right after the magic; decode just that much.
    std::string body;
    size_t start = text.find('\n', b);
    if (start == std::string::npos) return false;
    for (size_t i = start + 1; i < text.size() && body.size() < 64; ++i)
        if (!isspace(static_cast<unsigned char>(text[i]))) body.push_back(text[i]);
    // "openssh-key-v1\0" + string("none") encodes to this prefix.
    return body.rfind("b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", 0) != 0;
}

}  // namespace

KeyHandle load_private_key(const std::string& path, const std::optional<std::string>& passphrase) {
    std::string text;
    std::string reason;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            reason = "cannot open the file";
        } else {
            text.resize(static_cast<size_t>(kMaxKeyFile) + 1);
            in.read(text.data(), kMaxKeyFile + 1);
            text.resize(static_cast<size_t>(in.gcount()));
            if (text.size() > static_cast<size_t>(kMaxKeyFile)) {
                reason = "the file is too large for a key";
                text.clear();
            }
        }
    }
    ssh_key key = nullptr;
    if (reason.empty()) {
        try {
            if (is_ppk(text)) {
                std::string pem = ppk_to_openssh(read_ppk(text, passphrase));
                int rc = ssh_pki_import_privkey_base64(pem.c_str(), "", nullptr, nullptr, &key);
                OPENSSL_cleanse(pem.data(), pem.size());
                if (rc != SSH_OK) reason = "the key could not be used";
            } else {
                // Never a NULL passphrase: OpenSSL would then ask on the terminal.
                const std::string pass = passphrase.value_or("");
                if (ssh_pki_import_privkey_base64(text.c_str(), pass.c_str(), nullptr, nullptr, &key) != SSH_OK) {
                    if (!looks_encrypted(text))
                        reason = "not a private key in a format this program reads";
                    else if (pass.empty())
                        reason = "the key is encrypted and no passphrase is stored";
                    else
                        reason = "wrong passphrase or corrupt key file";
                }
            }
        } catch (const PpkError& e) {
            reason = e.what();
        }
    }
    if (key && reason.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
        return KeyHandle(key);
    }
    if (key) ssh_key_free(key);
    std::string lower = reason;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    bool rsa = text.find("BEGIN RSA PRIVATE KEY") != std::string::npos || lower.find("rsa") != std::string::npos;
    OPENSSL_cleanse(text.data(), text.size());
    if (rsa) throw AppError::ssh("RSA_KEY_UNSUPPORTED");
    throw AppError::ssh(fmt::format("cannot load key {}: {}", path, reason));
}

}  // namespace th::servers
