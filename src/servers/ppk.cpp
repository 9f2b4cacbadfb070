#include "servers/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <map>
#include <vector>

namespace th::servers {

namespace {

constexpr size_t kMaxBlob = 64 * 1024;
constexpr uint32_t kMaxArgonMemoryKiB = 1u << 20;  // 1 GiB: a hostile file must not exhaust memory
constexpr uint32_t kMaxArgonPasses = 1000;

std::string b64_decode(std::string_view in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        size_t v = alphabet.find(c);
        if (v == std::string::npos) throw PpkError("invalid base64 data");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string b64_encode(std::string_view in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
    }
    if (i < in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string hex_decode(std::string_view h) {
    if (h.size() % 2) throw PpkError("invalid hex data");
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw PpkError("invalid hex data");
        };
        out.push_back(static_cast<char>(nib(h[i]) * 16 + nib(h[i + 1])));
    }
    return out;
}

void ppk_put_u32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_string(std::string& out, std::string_view s) {
    ppk_put_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

// Reads SSH wire strings from a blob.
struct Reader {
    std::string_view b;
    std::string_view string() {
        if (b.size() < 4) throw PpkError("truncated key data");
        uint32_t n = (uint8_t(b[0]) << 24) | (uint8_t(b[1]) << 16) | (uint8_t(b[2]) << 8) | uint8_t(b[3]);
        if (b.size() - 4 < n) throw PpkError("truncated key data");
        std::string_view out = b.substr(4, n);
        b.remove_prefix(4 + n);
        return out;
    }
};

std::string sha1(std::string_view a, std::string_view b = {}) {
    std::string in = std::string(a) + std::string(b);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out, &len, EVP_sha1(), nullptr);
    OPENSSL_cleanse(in.data(), in.size());
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const unsigned char empty = 0;
    HMAC(md, key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
    if (data.size() % 16) throw PpkError("encrypted data is not a whole number of blocks");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                        reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw PpkError("cannot decrypt the key");
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

uint32_t parse_u32(const std::string& v, const char* what) {
    try {
        size_t pos = 0;
        unsigned long n = std::stoul(v, &pos);
        if (pos != v.size() || n > 0xFFFFFFFFul) throw 0;
        return static_cast<uint32_t>(n);
    } catch (...) {
        throw PpkError(std::string("invalid ") + what);
    }
}

}  // namespace

bool is_ppk(std::string_view text) {
    return text.rfind("PuTTY-User-Key-File-", 0) == 0;
}

PpkKey read_ppk(std::string_view text, const std::optional<std::string>& passphrase) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    size_t i = 0;
    std::map<std::string, std::string> fields;
    std::string pub_b64, priv_b64;
    int version = 0;
    PpkKey key;
    auto take_lines = [&](const std::string& count, std::string& dst) {
        uint32_t n = parse_u32(count, "line count");
        if (n > lines.size() - i) throw PpkError("truncated file");
        for (uint32_t k = 0; k < n; ++k) dst += lines[i++];
        if (dst.size() > kMaxBlob * 2) throw PpkError("key data too large");
    };
    while (i < lines.size()) {
        const std::string& line = lines[i++];
        if (line.empty()) continue;
        size_t colon = line.find(": ");
        if (colon == std::string::npos) throw PpkError("not a PuTTY key file");
        std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name == "PuTTY-User-Key-File-2" || name == "PuTTY-User-Key-File-3") {
            version = name.back() - '0';
            key.algorithm = value;
        } else if (name == "Public-Lines") {
            take_lines(value, pub_b64);
        } else if (name == "Private-Lines") {
            take_lines(value, priv_b64);
        } else {
            fields[name] = value;
        }
    }
    if (version == 0) throw PpkError("not a PuTTY key file, or a format version this program does not read");
    const std::string enc = fields["Encryption"];
    key.comment = fields["Comment"];
    key.public_blob = b64_decode(pub_b64);
    std::string priv = b64_decode(priv_b64);
    std::string mac_hex = fields["Private-MAC"];
    if (key.public_blob.empty() || priv.empty() || mac_hex.empty()) throw PpkError("incomplete key file");
    if (enc != "none" && enc != "aes256-cbc") throw PpkError("unsupported encryption " + enc);
    bool encrypted = enc == "aes256-cbc";
    if (encrypted && (!passphrase || passphrase->empty()))
        throw PpkError("the key is encrypted and no passphrase is stored");
    std::string pass = encrypted ? *passphrase : std::string();

    std::string mac_key;
    const EVP_MD* md;
    if (version == 2) {
        md = EVP_sha1();
        mac_key = sha1("putty-private-key-file-mac-key", pass);
        if (encrypted) {
            std::string k = sha1(std::string("\0\0\0\0", 4), pass) + sha1(std::string("\0\0\0\1", 4), pass);
            priv = aes256_cbc_decrypt(k.substr(0, 32), std::string(16, '\0'), priv);
        }
    } else {
        md = EVP_sha256();
        if (encrypted) {
            const std::string kdf = fields["Key-Derivation"];
            argon2_type type;
            if (kdf == "Argon2id") type = Argon2_id;
            else if (kdf == "Argon2i") type = Argon2_i;
            else if (kdf == "Argon2d") type = Argon2_d;
            else throw PpkError("unsupported key derivation " + kdf);
            uint32_t mem = parse_u32(fields["Argon2-Memory"], "Argon2 memory");
            uint32_t passes = parse_u32(fields["Argon2-Passes"], "Argon2 passes");
            uint32_t par = parse_u32(fields["Argon2-Parallelism"], "Argon2 parallelism");
            std::string salt = hex_decode(fields["Argon2-Salt"]);
            if (mem > kMaxArgonMemoryKiB || passes > kMaxArgonPasses || par == 0 || par > 64)
                throw PpkError("key derivation parameters out of range");
            std::string out(80, '\0');
            int rc = argon2_hash(passes, mem, par, pass.data(), pass.size(), salt.data(), salt.size(), out.data(),
                                 out.size(), nullptr, 0, type, ARGON2_VERSION_13);
            if (rc != ARGON2_OK) throw PpkError(std::string("key derivation failed: ") + argon2_error_message(rc));
            priv = aes256_cbc_decrypt(out.substr(0, 32), out.substr(32, 16), priv);
            mac_key = out.substr(48, 32);
            OPENSSL_cleanse(out.data(), out.size());
        }
    }
    std::string macdata;
    put_string(macdata, key.algorithm);
    put_string(macdata, enc);
    put_string(macdata, key.comment);
    put_string(macdata, key.public_blob);
    put_string(macdata, priv);
    std::string want = hex_decode(mac_hex);
    std::string got = hmac(md, mac_key, macdata);
    OPENSSL_cleanse(macdata.data(), macdata.size());
    if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), got.size()) != 0)
        throw PpkError(encrypted ? "wrong passphrase or corrupt key file" : "corrupt key file (MAC mismatch)");
    key.private_blob = std::move(priv);
    return key;
}

std::string ppk_to_openssh(const PpkKey& key) {
    Reader pub{key.public_blob}, priv{key.private_blob};
    std::string type(pub.string());
    if (type != key.algorithm) throw PpkError("key type does not match its public part");
    std::string body;  // the key's private fields in OpenSSH order
    put_string(body, type);
    if (type == "ssh-ed25519") {
        std::string_view pk = pub.string();
        std::string_view seed = priv.string();
        if (pk.size() != 32 || seed.size() != 32) throw PpkError("malformed key data");
        put_string(body, pk);
        put_string(body, std::string(seed) + std::string(pk));
    } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
        std::string_view curve = pub.string(), q = pub.string(), d = priv.string();
        put_string(body, curve);
        put_string(body, q);
        put_string(body, d);
    } else if (type == "ssh-rsa") {
        std::string_view e = pub.string(), n = pub.string();
        std::string_view d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
        put_string(body, n);
        put_string(body, e);
        put_string(body, d);
        put_string(body, iqmp);
        put_string(body, p);
        put_string(body, q);
    } else {
        throw PpkError("unsupported key type " + type);
    }
    put_string(body, key.comment);

    uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    std::string section;
    ppk_put_u32(section, check);
    ppk_put_u32(section, check);
    section += body;
    for (char pad = 1; section.size() % 8; ++pad) section.push_back(pad);
    OPENSSL_cleanse(body.data(), body.size());

    std::string blob("openssh-key-v1\0", 15);
    put_string(blob, "none");
    put_string(blob, "none");
    put_string(blob, "");
    ppk_put_u32(blob, 1);
    put_string(blob, key.public_blob);
    put_string(blob, section);
    OPENSSL_cleanse(section.data(), section.size());

    std::string b64 = b64_encode(blob);
    OPENSSL_cleanse(blob.data(), blob.size());
    std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
    pem += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return pem;
}

}  // namespace th::servers
