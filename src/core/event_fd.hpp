#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace th {

// A descriptor a thread can poll together with its sockets or pipes; `signal` makes it readable.
struct EventFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    EventFd() = default;
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    ~EventFd() {
        if (fd >= 0) ::close(fd);
    }
    void signal() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
};

}  // namespace th
