#pragma once
// The headless server's door: its own accept loop in front of httplib's parser, the connection
// places, and who gives up a place when they run out.
//
// httplib's own accept loop hands connections to a fixed pool, where a sender trickling bytes or an
// event stream holds a worker for as long as it likes, and reads a request line of any length. This
// front accepts the connections itself and gives each a thread of its own, up to kMaxConnections;
// httplib only parses and answers the requests over a ConnStream.
//
// Any local process can open connections, so at the cap a newcomer takes the place of the stranger
// (a connection that has not shown the token) that has been idle longest, counted from its last byte
// in or out, and is let in at once: a connection is a stranger until one of its requests carries the
// token, so the page's first load (its files need no token) and a command on a fresh connection come
// in as strangers too, and nothing a stranger does may hold the door. It is dropped whatever it has
// waiting: a reader that stops reading its answers, with its next request queued behind them, is
// idle since its last byte went out, and waiting for it would keep everyone out for as long as its
// write may wait. Senders that hold connections open, idle, trickling or stalled, cannot keep the
// page out, and a connection that has shown the token is never dropped for a stranger. A request
// just sent comes on a fresh connection, the most recently active of all: the last a flood reaches.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "core/event_fd.hpp"

namespace th::bridge {

constexpr std::size_t kMaxConnections = 1024;
constexpr auto kIdleLimit = std::chrono::seconds(5);  // between requests on one connection

class FrontServer : public httplib::Server {
  public:
    // Serves on `fd`, a listening socket; returns when stopped.
    void serve_connections(int fd);
    void stop_connections();

  private:
    struct Conn {
        int fd = -1;
        std::atomic<bool> proven{false};      // a request on it carried the token
        std::atomic<int64_t> last_active{0};  // its last byte in or out, on the steady clock
        bool evicted = false;                 // under open_mu_
    };
    static constexpr std::size_t kMaxThreads = 2 * kMaxConnections;
    // A thread whose connection ended waits this long for the next one, and at most this many wait:
    // the page's poll connects anew each time, and a thread started for each costs more than the poll.
    static constexpr auto kSpareLife = std::chrono::seconds(30);
    static constexpr std::size_t kMaxSpare = 16;
    struct Spare {
        std::condition_variable cv;
        std::optional<std::list<Conn>::iterator> next;
    };

    bool make_room();
    bool evict_stranger();
    void serve_from(std::list<Conn>::iterator at);
    void handle(Conn& c);
    void forget(std::list<Conn>::iterator at);

    std::atomic<bool> stopped_{false};
    EventFd stop_;
    std::size_t live_ = 0;  // connections not dropped; under open_mu_
    std::list<Conn> conns_;  // oldest first; under open_mu_
    std::vector<Spare*> idle_;  // threads waiting for a connection; under open_mu_
    std::mutex open_mu_;
    std::condition_variable open_cv_;
};

}  // namespace th::bridge
