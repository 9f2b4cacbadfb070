/*
 * Carries one connection's bytes through a fixed buffer, with each read held to a byte budget and
 * each wait for request bytes to the deadline. read drains the buffer before fill receives more,
 * and both directions go through wait when the socket is not ready, which also stamps the place
 * that the accept loop reads.
 */
#include "bridge/conn_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace th::bridge {

int64_t ticks_now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

bool ConnStream::wait_next(std::chrono::milliseconds limit) {
    // Bytes received past the last request already belong to the next one, so no wait is needed.
    if (pos_ < len_) return true;
    return wait(POLLIN, int(limit.count())) && fill(false) > 0;
}

ssize_t ConnStream::read(char* ptr, std::size_t size) {
    if (consumed_ >= budget_end_) return -1;
    // Cuts the read so that it cannot pass the budget: with 10 bytes left, a call for 100 gets at
    // most 10.
    size = std::min(size, budget_end_ - consumed_);
    if (pos_ == len_ && fill(true) <= 0) return -1;
    std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    consumed_ += n;
    return ssize_t(n);
}

ssize_t ConnStream::write(const char* ptr, std::size_t size) {
    // more_ holds for one write only, so the body that follows is sent without MSG_MORE and lets
    // the head go out.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more_ ? MSG_MORE : 0);
    more_ = false;
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd_, ptr + sent, size - sent, flags);
        if (n > 0) {
            sent += std::size_t(n);
            place_.progress = ticks_now();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, kWriteWaitMs))) {
            return sent ? ssize_t(sent) : -1;
        }
    }
    return ssize_t(size);
}

int ConnStream::remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return int(std::max<long long>(0, left.count()));
}

bool ConnStream::wait(short what, int ms) const {
    pollfd p[2] = {{fd_, what, 0}, {abort_fd_, POLLIN, 0}};
    int r;
    place_.owed_since = 0;
    while ((r = ::poll(p, abort_fd_ >= 0 ? 2 : 1, ms)) < 0 && errno == EINTR) {
    }
    // Ready means this side has work again; a timeout leaves zero, so a connection that has not
    // shown the token can be dropped.
    if (r > 0) place_.owed_since = ticks_now();
    if (r <= 0 || (abort_fd_ >= 0 && (p[1].revents & POLLIN))) return false;
    return (p[0].revents & (what | POLLHUP)) != 0;
}

ssize_t ConnStream::fill(bool timed) {
    if (timed && !wait(POLLIN, remaining_ms())) return -1;
    ssize_t n;
    while ((n = ::recv(fd_, buf_, sizeof buf_, 0)) < 0 && errno == EINTR) {
    }
    pos_ = 0;
    len_ = n > 0 ? std::size_t(n) : 0;
    if (n > 0) place_.partial = true;
    return n;
}

}  // namespace th::bridge
