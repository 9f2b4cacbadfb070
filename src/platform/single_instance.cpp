#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"

namespace th::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kReadTimeoutMs = 2000;

AppError sys_error(std::string_view what, int err) {
    return AppError::io(fmt::format("{}: {}", what, std::strerror(err)));
}

// Creates the folder 0700 and makes sure it is a real folder of this user that nobody else can enter.
void secure_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw sys_error(dir.string(), errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw sys_error(dir.string(), errno);
    if (!S_ISDIR(st.st_mode)) throw AppError::io(fmt::format("{}: not a folder", dir.string()));
    if (st.st_uid != ::geteuid()) throw AppError::io(fmt::format("{}: owned by another user", dir.string()));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw sys_error(dir.string(), errno);
}

sockaddr_un socket_address(const fs::path& sock) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = sock.native();
    if (p.size() >= sizeof(addr.sun_path)) throw AppError::io(fmt::format("{}: path too long", p));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes, within a size limit and `timeout_ms` between reads. Empty on any
// failure. `closed` (when given) tells a peer that closed or broke the connection from one that
// merely said nothing in time.
std::string read_message(int fd, int timeout_ms = kReadTimeoutMs, bool* closed = nullptr);

// The folder holds only what this user put there: a plain folder of this user that nobody else can enter.
// An exclusive lock on `fd` without waiting; false when another holds it. On any failure `fd` is
// closed.
bool take_lock(int fd, const fs::path& path) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0) return true;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw sys_error(path.string(), err);
}

bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int bind_listener(const fs::path& sock) {
    sockaddr_un addr = socket_address(sock);
    ::unlink(sock.c_str());  // left behind by a primary that died
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sys_error("socket", errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        throw sys_error(sock.string(), err);
    }
    return fd;
}

std::string read_message(int fd, int timeout_ms, bool* closed) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 && closed) *closed = true;
        if (n < 0) return {};
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxMessage) return {};
    }
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

}  // namespace

fs::path instance_dir(std::string_view id) {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = (rt && *rt) ? fs::path(rt) : fs::path("/tmp");
    return base / fmt::format("{}-{}", id, ::geteuid());
}

std::string encode_launch(const LaunchMessage& m) {
    Json j = {{"args", m.args}, {"cwd", m.cwd}};
    // Arguments are bytes on Linux; the page can only take text, so odd bytes become U+FFFD here.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

LaunchMessage decode_launch(std::string_view text) {
    Json j = Json::parse(text);
    LaunchMessage m;
    m.args = j.at("args").get<std::vector<std::string>>();
    m.cwd = j.at("cwd").get<std::string>();
    return m;
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, fs::path sock, fs::path lock, fs::path own_dir)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), sock_(std::move(sock)), lock_(std::move(lock)), own_dir_(std::move(own_dir)) {}

std::unique_ptr<InstanceGuard> InstanceGuard::claim(const fs::path& dir, std::string_view name) {
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string_view::npos)
        throw AppError::io(fmt::format("invalid instance name {}", name));
    secure_dir(dir);
    const fs::path lock_path = dir / (std::string(name) + ".lock");
    const fs::path sock = dir / (std::string(name) + ".sock");
    socket_address(sock);  // refuse an over-long path before anything else
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) throw sys_error(lock_path.string(), errno);
    if (!take_lock(lock_fd, lock_path)) return nullptr;
    int listen_fd;
    try {
        listen_fd = bind_listener(sock);
    } catch (...) {
        ::close(lock_fd);
        throw;
    }
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, listen_fd, sock, lock_path, {}));
}

std::unique_ptr<InstanceGuard> InstanceGuard::claim_somewhere(std::string_view id, std::string_view name) {
    try {
        if (auto g = claim(instance_dir(id), name)) return g;
    } catch (const AppError&) {
        // Another user's folder, or something else standing in its place: never used.
    }
    // A folder nobody else can have made or entered; found by a later launch through the record in
    // the data folder's lock.
    std::string tmpl = (fs::path("/tmp") / fmt::format("{}-{}-XXXXXX", id, ::geteuid())).string();
    if (!::mkdtemp(tmpl.data())) throw sys_error(tmpl, errno);
    const fs::path own(tmpl);
    try {
        auto g = claim(own, name);
        if (!g) throw AppError::io(fmt::format("{}: held by another process", own.string()));
        g->own_dir_ = own;
        return g;
    } catch (...) {
        std::error_code ec;
        fs::remove_all(own, ec);
        throw;
    }
}

namespace {

int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Whether `sock` is still the socket `before` was: a program that takes over binds a new one, at the
// same path or another.
bool same_socket(const fs::path& sock, const struct stat& before) {
    struct stat now {};
    return ::stat(sock.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
}

// Connects without blocking: a program that is frozen with its queue of launches full would hold a
// blocking connect for ever. Retries while the queue stays full, up to `deadline`; -1 when nobody
// listens, -2 when the queue was still full at the deadline, -3 when the program whose queue was full
// stopped listening meanwhile or another took its place (a full queue is EAGAIN here, a socket nobody
// listens on any more ECONNREFUSED or gone).
int connect_until(const sockaddr_un& addr, const fs::path& sock, std::chrono::steady_clock::time_point deadline) {
    struct stat met {};
    const bool found = ::stat(sock.c_str(), &met) == 0;
    bool was_full = false;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw sys_error("socket", errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        const int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EINTR) {
            was_full = was_full || err == EAGAIN;
            if (was_full && found && !same_socket(sock, met)) return -3;
            if (ms_until(deadline) == 0) return -2;
            ::poll(nullptr, 0, std::min(ms_until(deadline), 25));
            continue;
        }
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK) return was_full ? -3 : -1;
        throw sys_error(sock.string(), err);
    }
}

enum class Sent { Whole, Late, Broken };

// Sends all of `data` on a non-blocking socket by `deadline`.
Sent write_until(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) return Sent::Broken;
        pollfd p{fd, POLLOUT, 0};
        const int wait = ms_until(deadline);
        if (wait == 0 || ::poll(&p, 1, wait) <= 0) return Sent::Late;
    }
    return Sent::Whole;
}

}  // namespace

Delivery deliver_launch(const fs::path& sock, const LaunchMessage& msg, std::string* answer,
                        std::chrono::steady_clock::time_point deadline) {
    if (sock.empty() || !sock.is_absolute() || !is_private_dir(sock.parent_path())) return Delivery::NoListener;
    sockaddr_un addr = socket_address(sock);
    const int fd = connect_until(addr, sock, deadline);
    if (fd == -1) return Delivery::NoListener;
    if (fd == -2) return Delivery::Busy;
    if (fd == -3) return Delivery::Ended;
    // Launch arguments name the user's folders: they go to a program of this user only.
    if (!peer_is_same_user(fd)) {
        ::close(fd);
        return Delivery::NoListener;
    }
    // A message that could not go out whole by the deadline is never read as one by the program.
    const Sent sent = write_until(fd, encode_launch(msg), deadline);
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    if (sent == Sent::Whole && answer) {
        // A program that is still starting answers once it listens; one that takes longer is not
        // waited for (the message waits for it all the same).
        *answer = read_message(fd, std::max(ms_until(deadline), 1), &closed);
    }
    ::close(fd);
    if (sent == Sent::Broken) throw AppError::io("the running instance closed the connection");
    if (sent == Sent::Late) return Delivery::Busy;
    if (closed && answer->empty()) throw AppError::io("the running instance ended without answering");
    return Delivery::Delivered;
}

std::unique_ptr<FolderLock> FolderLock::try_take(const fs::path& folder, bool create) {
    if (create) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw AppError::io(fmt::format("{}: {}", folder.string(), ec.message()));
    }
    const fs::path path = folder / "instance.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ENOENT && !create) return nullptr;
        throw sys_error(path.string(), errno);
    }
    if (!take_lock(fd, path)) return nullptr;
    auto lock = std::unique_ptr<FolderLock>(new FolderLock(fd));
    lock->record({});  // what an earlier holder recorded is no longer true
    return lock;
}

bool FolderLock::held(const fs::path& folder) {
    const fs::path path = folder / "instance.lock";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw sys_error(path.string(), errno);
    }
    // A shared lock conflicts only with the holder's exclusive one; probes never meet each other.
    int r;
    while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const int err = errno;
    ::close(fd);
    if (r == 0) return false;
    if (err == EWOULDBLOCK) return true;
    throw sys_error(path.string(), err);
}

void FolderLock::record(const fs::path& sock) {
    const std::string text = sock.empty() ? std::string() : sock.string() + "\n";
    if (::ftruncate(fd_, 0) != 0) return;
    [[maybe_unused]] ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
}

FolderLock::~FolderLock() {
    ::close(fd_);
}

fs::path recorded_socket(const fs::path& folder) {
    const fs::path path = folder / "instance.lock";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    char buf[sizeof(sockaddr_un::sun_path) + 2];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n <= 0) return {};
    std::string_view text(buf, static_cast<std::size_t>(n));
    // Only a whole line counts: the holder may be writing it right now.
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    return fs::path(std::string(text.substr(0, end)));
}

void InstanceGuard::listen(std::function<std::string(LaunchMessage)> on_launch) {
    if (thread_.joinable()) return;
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw sys_error("pipe", errno);
    thread_ = std::thread([this, cb = std::move(on_launch)] { serve(cb); });
}

void InstanceGuard::serve(const std::function<std::string(LaunchMessage)>& on_launch) {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string text;
        if (peer_is_same_user(c)) text = read_message(c);
        if (text.empty()) {
            ::close(c);
            continue;
        }
        // Handled before the answer, so that whatever the later launch does once it has its answer
        // comes after its own message, and the answer says what became of it.
        std::string answer;
        try {
            answer = on_launch(decode_launch(text));
        } catch (...) {
            // A malformed message or a failing handler must not stop the guard.
        }
        if (!answer.empty()) {
            // Never waits on a peer that does not read: the answer is small and the socket is new.
            ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
            write_all(c, answer);
        }
        ::close(c);
    }
}

InstanceGuard::~InstanceGuard() {
    if (thread_.joinable()) {
        char b = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    ::close(listen_fd_);
    // Remove the socket while still holding the lock, so a successor's fresh socket is never removed.
    ::unlink(sock_.c_str());
    if (!own_dir_.empty()) ::unlink(lock_.c_str());
    ::close(lock_fd_);
    if (!own_dir_.empty()) ::rmdir(own_dir_.c_str());
}

}  // namespace th::platform
