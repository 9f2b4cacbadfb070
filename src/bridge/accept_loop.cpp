#include "bridge/accept_loop.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "bridge/conn_stream.hpp"

namespace th::bridge {

void FrontServer::serve_connections(int fd) {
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
                // Out of descriptors: a stranger's connection makes room for the next one.
                {
                    std::lock_guard lk(open_mu_);
                    evict_stranger();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
            at->last_active = ticks_now();
            ++live_;
            if (!idle_.empty()) {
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
        }
    }
    // The socket is closed, never shut down: after a restart it may be serving the next program.
    ::close(fd);
    // Connections still open end when their stream sees the stop; wait for them a little.
    std::unique_lock lk(open_mu_);
    for (Spare* w : idle_) w->cv.notify_one();
    open_cv_.wait_for(lk, std::chrono::seconds(3), [&] { return conns_.empty() && idle_.empty(); });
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
// shown the token fill the cap. Never waits on a stranger: at the cap one is dropped at once.
bool FrontServer::make_room() {
    std::unique_lock lk(open_mu_);
    if (live_ >= kMaxConnections && !evict_stranger()) return false;
    // Threads of dropped connections are still ending (a dropped connection's thread leaves at once):
    // they count until they have.
    open_cv_.wait(lk, [&] { return stopped_ || conns_.size() < kMaxThreads; });
    return !stopped_;
}

// Under open_mu_: ends the stranger idle longest, whatever it has waiting to be read (its thread sees
// the shutdown at its read or write and leaves); false when every connection has shown the token.
bool FrontServer::evict_stranger() {
    Conn* victim = nullptr;
    for (auto& c : conns_) {
        if (c.evicted || c.proven) continue;
        if (!victim || c.last_active < victim->last_active) victim = &c;
    }
    if (!victim) return false;
    victim->evicted = true;
    --live_;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
}

void FrontServer::serve_from(std::list<Conn>::iterator at) {
    for (;;) {
        handle(*at);
        forget(at);
        Spare me;
        std::unique_lock lk(open_mu_);
        if (stopped_ || idle_.size() >= kMaxSpare) return;
        idle_.push_back(&me);
        me.cv.wait_for(lk, kSpareLife, [&] { return me.next.has_value() || stopped_.load(); });
        if (!me.next) {
            std::erase(idle_, &me);
            open_cv_.notify_all();
            return;
        }
        at = *me.next;
    }
}

void FrontServer::handle(Conn& c) {
    ConnStream strm(c.fd, c.proven, c.last_active);
    t_conn = &strm;
    while (!stopped_) {
        strm.begin();
        bool closed = false;
        if (!process_request(strm, false, closed, nullptr) || closed || strm.must_close()) break;
        if (!strm.wait_next(kIdleLimit)) break;
    }
    t_conn = nullptr;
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
