/*
 * Computes SHA-256 through OpenSSL's digest interface, either over pieces handed to add or over a
 * whole file. sha256_file feeds the file through in blocks of 64 KiB, so memory use does not grow
 * with its size. Call add as often as needed and hex once at the end, because finalizing closes
 * the computation.
 */
#include "tarnik-update/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace th::update {

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, out, &len);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        s += digits[out[i] >> 4];
        s += digits[out[i] & 15];
    }
    return s;
}

std::string sha256_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::filesystem::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
    Sha256 h;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may change errno.
            int e = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("read", file, std::error_code(e, std::generic_category()));
        }
        if (n == 0) break;
        h.add(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return h.hex();
}

}  // namespace th::update
