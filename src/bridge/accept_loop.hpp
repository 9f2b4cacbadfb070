#pragma once
// The headless server's door: its own accept loop in front of httplib's parser, the connection
// places, and who gives up a place when they run out.
//
// httplib's own accept loop hands connections to a fixed pool, where a sender trickling bytes or an
// event stream holds a worker for as long as it likes, and reads a request line of any length. This
// front accepts the connections itself and gives each a thread of its own, up to its number of places;
// httplib only parses and answers the requests over a ConnStream.
//
// The places follow the descriptors the program may hold: each place may need two (its own, and that
// of a dropped connection whose thread is still ending), beside a reserve for the program's own files,
// databases, child pipes and SSH sockets. With more places than descriptors the accept loop would run
// out of descriptors before the cap, each accept would wait for a dropped stranger's descriptor to be
// closed while a flood queues up in front of the page, and the program's own work would find none.
//
// Any local process can open connections, so at the cap a newcomer takes the place of a stranger (a
// connection that has not shown the token) and is let in at once: a connection is a stranger until one
// of its requests carries the token, so the page's first load (its files need no token) and a command
// on a fresh connection come in as strangers too, and nothing a stranger does may hold the door.
//   - A connection that waits on this side is not dropped: its bytes are not read yet (from its
//     accept until its thread has looked), or its request is being answered. Only a thread that has
//     not got that far within kGrace (a loaded machine) no longer protects it. A request just sent is
//     thus never dropped before it was read, however late its thread runs.
//   - Of the others, one in the middle of a request (some of it came, no answer has left yet) goes
//     before one between requests, and among each the one that moved forward longest ago (its accept,
//     or its last byte out). Senders that send one byte, trickle bytes that never make a request or
//     stop reading their answers give way, the oldest first, before an idle connection, such as the
//     page's kept ones or one it opened ahead; among idle ones a fresh connection outlasts as many
//     later newcomers as there are places. A reader that stops reading its answers, with its next
//     request queued behind them, is dropped whatever it has waiting, since waiting for it would keep
//     everyone out for as long as its write may wait.
//   - When every stranger is owed work by this side, the newcomer waits until one of them waits on its
//     peer again (between two requests at the latest) or has been owed for kGrace.
// A connection that has shown the token is never dropped for a stranger.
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

#include "bridge/conn_stream.hpp"
#include "core/event_fd.hpp"

namespace th::bridge {

constexpr std::size_t kMaxPlaces = 1024;
constexpr auto kIdleLimit = std::chrono::seconds(5);  // between requests on one connection
// How long a connection waiting on this side is kept from being dropped for a newcomer.
constexpr auto kGrace = std::chrono::seconds(2);

// Raises the soft descriptor limit as far as the full number of places needs (the hard limit is the
// system's to set) and gives the number of places the descriptors then allow.
std::size_t places_for_descriptors();

class FrontServer : public httplib::Server {
  public:
    // Serves on `fd`, a listening socket, with `places` connections at most; returns when stopped.
    void serve_connections(int fd, std::size_t places);
    void stop_connections();

  private:
    struct Conn {
        int fd = -1;
        Place place;
        bool evicted = false;  // under open_mu_
    };
    // A thread whose connection ended waits this long for the next one, and at most this many wait:
    // the page's poll connects anew each time, and a thread started for each costs more than the poll.
    static constexpr auto kSpareLife = std::chrono::seconds(30);
    static constexpr std::size_t kMaxSpare = 16;
    struct Spare {
        std::condition_variable cv;
        std::optional<std::list<Conn>::iterator> next;
    };

    enum class Room { Made, Wait, None };
    bool make_room();
    Room evict_stranger();
    void serve_from(std::list<Conn>::iterator at);
    void handle(Conn& c);
    void forget(std::list<Conn>::iterator at);
    void thread_left();

    std::atomic<bool> stopped_{false};
    EventFd stop_;
    std::size_t places_ = kMaxPlaces;
    std::size_t max_held_ = 2 * kMaxPlaces;  // connections whose descriptor is open, dropped ones too
    std::size_t live_ = 0;  // connections not dropped; under open_mu_
    std::list<Conn> conns_;  // oldest first; under open_mu_
    std::vector<Spare*> idle_;  // threads waiting for a connection; under open_mu_
    std::size_t threads_ = 0;  // connection threads still running, spare ones too; under open_mu_
    std::mutex open_mu_;
    std::condition_variable open_cv_;
};

}  // namespace th::bridge
