/*
 * Wraps raw descriptors and the POSIX read and write calls so that callers get whole transfers or
 * an exception instead of short counts and errno. A second group works on UTF-8 text:
 * lower-casing, name cleaning, cutting and checking. Apart from the cut, these share one strict
 * decoder, and the two that change text pass over invalid bytes one at a time rather than fail.
 */
#include "projects/fsio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/error.hpp"

namespace th::projects::fsio {

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes the error as an argument so that callers can save errno before cleanup calls change it.
void throw_errno(int err) { throw AppError::io(std::generic_category().message(err)); }

Fd open_or_throw(const std::filesystem::path& p, int flags, unsigned mode) {
    // O_CLOEXEC is added for each caller, so started programs do not inherit the descriptor.
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) throw_errno(errno);
    return Fd(fd);
}

void read_all(int fd, std::string& out, size_t limit) {
    out.clear();
    size_t len = 0;
    // One byte past the limit is enough to prove a file too large. limit must be below the largest
    // size_t, or this sum wraps to 0.
    const size_t most = limit + 1;
    while (len < most) {
        // Keeps at least 64 KiB free until the cap, then doubles: 65536, 131072, 262144 and so on.
        // The buffer is always longer than len here, so a read of 0 can only mean the end.
        if (out.size() - len < 65536) out.resize(std::min(most, len + std::max<size_t>(65536, len)));
        ssize_t n = ::read(fd, out.data() + len, std::min(out.size(), most) - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    // Cuts off the unused, zero-filled tail of the buffer.
    out.resize(len);
}

void check_regular(int fd) {
    struct stat sb {};
    // Asks the open descriptor and not the path, so the answer holds for the very file that is
    // read next.
    if (::fstat(fd, &sb) != 0) throw_errno(errno);
    if (S_ISDIR(sb.st_mode)) throw_errno(EISDIR);
    if (!S_ISREG(sb.st_mode)) throw AppError::io("not a regular file");
}

void read_regular(int fd, std::string& out, size_t limit) {
    check_regular(fd);
    read_all(fd, out, limit);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        // write may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

uint64_t copy_all(int from, int to) {
    uint64_t total = 0;
    std::string buf(1 << 16, '\0');
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        if (n == 0) break;
        // Passes on only the n bytes just read; the rest of the buffer may hold data from an
        // earlier round.
        write_all(to, std::string_view(buf.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    return total;
}

namespace {

// Created once and kept for the life of the process, so letter rules do not depend on the locale
// the program runs under.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    if (c < 0x80) {
        cp = c;
        // C0 and C1 are missing from the lead bytes below because they could only start overlong
        // forms of ASCII.
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past 10FFFF: E0 80 80 would decode to 0, which
    // is below 0x800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

// The reverse of decode, without checks: U+20AC becomes E2 82 AC.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// The result can differ in length from the input, because a letter's lower-case form may need more
// or fewer bytes.
std::string to_lower_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decode(s, i, cp);
        if (n == 0) {
            out += s[i++];
            continue;
        }
        if (cp < 0x80)
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        else
            encode(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale())), out);
        i += n;
    }
    return out;
}

std::string sanitize_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decode(s, i, cp);
        if (n == 0) {
            // An invalid byte stands for U+FFFD, which is neither letter nor digit; skip the whole
            // maximal invalid run the way the lossy decoder does, byte by byte is close enough here.
            out += '_';
            ++i;
            continue;
        }
        // "a b/c.txt" becomes "a_b_c.txt". Kept characters are copied as their original bytes, and
        // a replaced one gives a single "_" whatever its length.
        bool keep = cp == '-' || cp == '.' || ::iswalnum_l(static_cast<wint_t>(cp), utf8_locale());
        if (keep)
            out.append(s.substr(i, n));
        else
            out += '_';
        i += n;
    }
    return out;
}

size_t utf8_cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    // Steps back while the first byte left out is a continuation byte: for 61 C3 A9 and max 2,
    // s[2] is one and s[1] is not, so the cut is 1.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

bool valid_utf8(std::string_view s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            // memcpy reads the eight bytes at any alignment; one set high bit means a non-ASCII
            // byte among them, and the single steps below take over.
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        size_t len = decode(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace th::projects::fsio
