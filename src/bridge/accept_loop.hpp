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
// in or out: senders that only hold connections open, idle or trickling, cannot keep the page out,
// and a connection that has shown the token is never dropped for a stranger. The page's own files
// come without the token, each on a fresh connection: a fresh connection is the most recently active
// of all, and one with bytes waiting to be read (a request not yet taken in) is never dropped, so a
// flood cannot cut a request off under its sender.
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
    std::optional<std::chrono::milliseconds> evict_stranger();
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
