#pragma once
// The kernel's permission events for one folder and what it holds: each open (or read, when asked)
// waits until `decide` has answered it, on the watch's own thread, with `allow` now or later.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace th::test {

class PermissionWatch {
  public:
    // `decide(event_fd, pid)`: the pid is the opener's thread with FAN_REPORT_TID in `flags`.
    PermissionWatch(const std::filesystem::path& dir, uint64_t mask, unsigned flags,
                    std::function<void(int event_fd, int pid)> decide)
        : decide_(std::move(decide)) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD, mask | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { answer(); });
    }
    ~PermissionWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // Closing the watch lets whatever still waits go on.
        if (fd_ >= 0) ::close(fd_);
    }
    PermissionWatch(const PermissionWatch&) = delete;
    PermissionWatch& operator=(const PermissionWatch&) = delete;

    bool watching() const { return fd_ >= 0; }
    void allow(int event_fd) {
        const fanotify_response r{event_fd, FAN_ALLOW};
        (void)!::write(fd_, &r, sizeof r);
        ::close(event_fd);
    }

  private:
    void answer() {
        alignas(fanotify_event_metadata) char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* e = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(e, len); e = FAN_EVENT_NEXT(e, len))
                if (e->fd >= 0) decide_(e->fd, e->pid);
        }
    }

    std::function<void(int, int)> decide_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace th::test
