#include "bridge/accept_loop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

namespace th::bridge {

namespace {

// Descriptors kept beside the connections for the program's own files, databases, child pipes and SSH
// sockets; a quarter of the limit when that is smaller.
constexpr std::size_t kReserved = 256;
constexpr std::size_t kMinPlaces = 16;
// While every stranger is owed work by this side, the newcomer looks again this often.
constexpr auto kRoomPoll = std::chrono::milliseconds(5);

std::size_t descriptors_in_use() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

int64_t ticks(std::chrono::steady_clock::duration d) {
    return d.count();
}

}  // namespace

std::size_t places_for_descriptors() {
    const std::size_t in_use = descriptors_in_use();
    const rlim_t want = in_use + kReserved + 2 * kMaxPlaces;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kMinPlaces;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return kMaxPlaces;
    const std::size_t limit = lim.rlim_cur;
    const std::size_t kept = in_use + std::min(kReserved, limit / 4);
    const std::size_t free = limit > kept ? limit - kept : 0;
    return std::clamp(free / 2, kMinPlaces, kMaxPlaces);
}

void FrontServer::serve_connections(int fd, std::size_t places) {
    places_ = std::clamp(places, std::size_t(1), kMaxPlaces);
    max_held_ = 2 * places_;
    // httplib ends a streamed response when this is no longer a socket: its sign of a stop.
    svr_sock_ = fd;
    ::listen(fd, 512);
    // A waiting connection that is gone by the time it is accepted must not hold up this loop.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!stopped_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // the socket no longer listens
        if (stopped_ || !(p[0].revents & POLLIN)) continue;
        const bool room = make_room();
        if (stopped_) break;
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors all the same (the program's own use went past its reserve): a
                // stranger's connection makes room for the next one once its thread has closed it.
                std::unique_lock lk(open_mu_);
                const std::size_t held = conns_.size();
                evict_stranger();
                open_cv_.wait_for(lk, std::chrono::milliseconds(10),
                                  [&] { return stopped_ || conns_.size() < held; });
            }
            continue;  // EAGAIN (the peer left), EINTR, ECONNABORTED, ...
        }
        if (!room) {
            ::close(conn);
            continue;
        }
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::list<Conn>::iterator at;
        {
            std::lock_guard lk(open_mu_);
            at = conns_.emplace(conns_.end());
            at->fd = conn;
            const int64_t now = ticks_now();
            at->place.progress = now;
            at->place.owed_since = now;  // until its thread has looked at what it sent
            ++live_;
            ++threads_;  // given back below when a spare thread takes the connection
            if (!idle_.empty()) {
                --threads_;
                Spare* w = idle_.back();
                idle_.pop_back();
                w->next = at;
                w->cv.notify_one();
                continue;
            }
        }
        try {
            std::thread([this, at] { serve_from(at); }).detach();
        } catch (const std::system_error&) {
            forget(at);
            thread_left();
        }
    }
    // The socket is closed, never shut down: after a restart it may be serving the next program.
    ::close(fd);
    // Connections still open end when their stream sees the stop; wait for them a little. A thread
    // that has given its connection back still takes the lock once more on its way out, so the wait
    // is for the threads, not only for their connections: this object may be gone right after it.
    std::unique_lock lk(open_mu_);
    for (Spare* w : idle_) w->cv.notify_one();
    open_cv_.wait_for(lk, std::chrono::seconds(3),
                      [&] { return conns_.empty() && idle_.empty() && threads_ == 0; });
}

void FrontServer::stop_connections() {
    stopped_ = true;
    svr_sock_ = INVALID_SOCKET;
    stop_.signal();
    std::lock_guard lk(open_mu_);
    for (Spare* w : idle_) w->cv.notify_one();
    open_cv_.notify_all();
}

// Whether the connection waiting to be accepted gets a place; false when connections that have
// shown the token fill the cap. Never waits on a stranger: at the cap one is dropped at once, unless
// every stranger is owed work by this side, which this side soon does (or stops owing after kGrace).
bool FrontServer::make_room() {
    std::unique_lock lk(open_mu_);
    while (!stopped_ && live_ >= places_) {
        const Room r = evict_stranger();
        if (r == Room::Made) break;
        if (r == Room::None) return false;
        open_cv_.wait_for(lk, kRoomPoll);
    }
    // Threads of dropped connections are still ending (a dropped connection's thread leaves at once):
    // their descriptors count until they have.
    open_cv_.wait(lk, [&] { return stopped_ || conns_.size() < max_held_; });
    return !stopped_;
}

// Under open_mu_: ends the stranger that gives way first, whatever it has waiting to be read (its
// thread sees the shutdown at its read or write and leaves). Wait when every stranger is owed work by
// this side; None when every connection has shown the token.
FrontServer::Room FrontServer::evict_stranger() {
    const int64_t now = ticks_now();
    const int64_t grace = ticks(kGrace);
    Conn* victim = nullptr;
    bool partial = false;
    int64_t progress = 0;
    bool owed = false;
    for (auto& c : conns_) {
        if (c.evicted || c.place.proven) continue;
        const int64_t since = c.place.owed_since;
        if (since != 0 && now - since < grace) {
            owed = true;
            continue;
        }
        const bool a = c.place.partial;
        const int64_t p = c.place.progress;
        if (!victim || (a && !partial) || (a == partial && p < progress)) {
            victim = &c;
            partial = a;
            progress = p;
        }
    }
    if (!victim) return owed ? Room::Wait : Room::None;
    victim->evicted = true;
    --live_;
    ::shutdown(victim->fd, SHUT_RDWR);
    return Room::Made;
}

void FrontServer::serve_from(std::list<Conn>::iterator at) {
    for (;;) {
        handle(*at);
        forget(at);
        Spare me;
        std::unique_lock lk(open_mu_);
        if (stopped_ || idle_.size() >= kMaxSpare) {
            --threads_;
            open_cv_.notify_all();
            return;
        }
        idle_.push_back(&me);
        me.cv.wait_for(lk, kSpareLife, [&] { return me.next.has_value() || stopped_.load(); });
        if (!me.next) {
            std::erase(idle_, &me);
            --threads_;
            open_cv_.notify_all();
            return;
        }
        at = *me.next;
    }
}

void FrontServer::handle(Conn& c) {
    ConnStream strm(c.fd, c.place);
    t_conn = &strm;
    while (!stopped_) {
        strm.begin();
        bool closed = false;
        if (!process_request(strm, false, closed, nullptr)) break;
        c.place.partial = false;
        if (closed || strm.must_close()) break;
        if (!strm.wait_next(kIdleLimit)) break;
    }
    t_conn = nullptr;
}

void FrontServer::thread_left() {
    std::lock_guard lk(open_mu_);
    --threads_;
    open_cv_.notify_all();
}

// Out of the list first, under the lock, so that no eviction can reach the descriptor once it is
// closed and its number given to a new connection.
void FrontServer::forget(std::list<Conn>::iterator at) {
    int fd;
    {
        std::lock_guard lk(open_mu_);
        if (!at->evicted) --live_;
        fd = at->fd;
        conns_.erase(at);
        open_cv_.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace th::bridge
