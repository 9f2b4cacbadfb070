#include "bridge/typed_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "core/error_codes.hpp"

namespace th::bridge {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void check_typed_path(const std::string& path, bool directory) {
    auto fail = [&](std::string_view code) { return error_code(code, path); };
    if (path.empty() || path.find('\0') != std::string::npos) throw fail(codes::PATH_INVALID);
    if (path.front() != '/') throw fail(codes::PATH_NOT_ABSOLUTE);

    // The name can be turned into something else at any moment (a pipe, whose opening waits for a
    // writer for good): every check is made on what was opened, never on the name again. A path
    // descriptor opens nothing, never waits and needs no read access, so it tells the kind first.
    Fd where;
    where.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (where.fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw fail(codes::PATH_MISSING);
        if (err == ENAMETOOLONG) throw fail(codes::PATH_INVALID);
        // a folder on the way that may not be entered, or another refusal of the system
        throw fail(codes::PATH_UNREADABLE);
    }
    struct stat st {};
    if (::fstat(where.fd, &st) != 0) throw fail(codes::PATH_UNREADABLE);
    const bool is_dir = S_ISDIR(st.st_mode);
    if (directory && S_ISREG(st.st_mode)) throw fail(codes::PATH_IS_FILE);
    if (!directory && is_dir) throw fail(codes::PATH_IS_FOLDER);
    if (!is_dir && !S_ISREG(st.st_mode)) throw fail(codes::PATH_NOT_FILE);

    // Readable: the same file opened once more through its descriptor, so the name is not looked up
    // again; without waiting all the same.
    const std::string again = "/proc/self/fd/" + std::to_string(where.fd);
    Fd opened;
    opened.fd = ::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
    if (opened.fd < 0) throw fail(codes::PATH_UNREADABLE);
    struct stat now {};
    if (::fstat(opened.fd, &now) != 0) throw fail(codes::PATH_UNREADABLE);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || (!S_ISREG(now.st_mode) && !S_ISDIR(now.st_mode)))
        throw fail(codes::PATH_NOT_FILE);
}

}  // namespace th::bridge
