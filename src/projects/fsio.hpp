#pragma once
// Small POSIX file helpers shared by the file commands, the backups and the search.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace th::projects::fsio {

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Throws AppError Io with the text of errno (or of `err`).
[[noreturn]] void throw_errno(int err);

// open(2) that throws IO on failure.
Fd open_or_throw(const std::filesystem::path& p, int flags, unsigned mode = 0666);
// Reads to the end into `out` (replacing its content), at most `limit` + 1 bytes, so a caller can
// tell a file over its limit without holding more of it. Throws IO.
void read_all(int fd, std::string& out, size_t limit);
// Refuses (IO "not a regular file") what the open descriptor shows is no regular file: a name can be
// swapped for a pipe or a device between a look-up and the open. Then reads like read_all.
void check_regular(int fd);
void read_regular(int fd, std::string& out, size_t limit);
void write_all(int fd, std::string_view bytes);
// Copies everything from one descriptor to the other; returns the number of bytes. Throws IO.
uint64_t copy_all(int from, int to);

// Lower-case UTF-8 of a text (Unicode simple mapping); invalid bytes are kept.
std::string to_lower_utf8(std::string_view s);
// Each character that is not a Unicode letter or digit, "-" or "." becomes "_" (lossy for bad bytes).
std::string sanitize_name(std::string_view s);
// Largest n <= max such that s[0, n) ends at a character boundary.
size_t utf8_cut(std::string_view s, size_t max);
bool valid_utf8(std::string_view s);

}  // namespace th::projects::fsio
