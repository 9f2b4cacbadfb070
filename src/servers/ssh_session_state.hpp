#pragma once
// The inside of a connection, shared by the files that drive it and open it: the state of each
// channel between its reader and the driver thread, and the connection's own.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "servers/ssh_pool.hpp"
#include "servers/ssh_session.hpp"

namespace th::servers {

using Op = std::function<int(ssh_channel)>;

// libssh's last error of the session, or `fallback` when it has none.
std::string ssh_error_text(ssh_session s, std::string_view fallback);

// Shared by a Channel (consumer side) and the driver thread (producer side).
struct ChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ChannelMsg> queue;
    bool ended = false;
    bool stalled = false;  // the driver waits for the reader to make room in the queue
    ChannelSink sink;      // set before the channel is handed to the driver
    ChannelUse use = ChannelUse::Command;
    // Whether the server has taken the channel; Failed with its reason once the stream ended first;
    // Moved when it is to be opened on another connection of the server instead.
    enum class Opening { Pending, Open, Failed, Moved } opening = Opening::Pending;
    std::string open_error;

    // Set when open_channel gives the channel a place, then driver thread only.
    bool has_place = false;

    // Driver thread only.
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    std::deque<Op> ops;
    bool on_server = false;  // the server confirmed the open
    bool refused = false;    // the server refused the open: tried again later
    std::string refusal;     // its words
    Clock::time_point retry_until{}, next_try{};
    std::chrono::milliseconds pause{0};
    int lone_tries = 0;      // tries made with no other channel of the connection left to wait for
    bool done = false;       // out of the driver's list: takes no more requests
    bool moved = false;      // out of the list to go elsewhere: requests still gather in `ops`
    bool remote_closed = false;
    bool released = false;
    // While the queue is full, data stays in the connection's buffers of the channel (output, error
    // output: these byte counts) and the messages that arrive behind it wait here, so that the reader
    // still gets everything in order.
    uint32_t held[2] = {0, 0};
    std::deque<ChannelMsg> behind;

    bool holding() const { return held[0] != 0 || held[1] != 0 || !behind.empty(); }

    void push(ChannelMsg m) {
        std::unique_lock lk(mu);
        if (ended) return;
        if (m.kind == ChannelMsg::Kind::Closed || m.kind == ChannelMsg::Kind::Failed) {
            ended = true;
            if (opening == Opening::Pending) {
                opening = Opening::Failed;
                open_error = m.bytes.empty() ? "channel closed" : m.bytes;
                cv.notify_all();
            }
        }
        if (sink) {
            lk.unlock();
            sink(std::move(m));
            return;
        }
        queue.push_back(std::move(m));
        cv.notify_all();
    }

    void opened() {
        std::lock_guard lk(mu);
        if (opening != Opening::Pending) return;
        opening = Opening::Open;
        cv.notify_all();
    }

    // How many more messages the queue takes. When that is fewer than `want`, the reader wakes the
    // driver once it has made room.
    size_t room(size_t want = 1) {
        if (sink) return SIZE_MAX;
        std::lock_guard lk(mu);
        if (ended) return SIZE_MAX;
        size_t free = kChannelQueueCap - std::min(queue.size(), kChannelQueueCap);
        if (free < want) stalled = true;
        return free;
    }

    // A message other than data: it may not overtake data that is held back.
    void deliver(ChannelMsg m) {
        if (holding() || room() == 0)
            behind.push_back(std::move(m));
        else
            push(std::move(m));
    }
};

struct SshSession::Impl {
    ssh_session s = nullptr;
    ssh_event ev = nullptr;
    int wake_fd = -1;
    ConnectOptions opts;
    ssh_counter_struct rx{}, tx{};

    std::mutex mu;
    std::deque<std::function<void()>> inbox;
    bool stop = false;
    bool disconnect = false;
    bool disconnected = false;  // the driver has sent the disconnect
    bool exited = false;        // the driver has ended: nothing posted runs any more
    std::vector<std::shared_ptr<ChannelState>> new_channels;
    std::condition_variable done_cv;

    SshSession* self = nullptr;
    // The places (kChannelCeiling) are the pool's: taken by open_channel in the order asked for,
    // given back by the driver when a channel leaves its list.
    std::weak_ptr<ConnectionPool> pool;
    std::shared_ptr<ConnectionPool> own_pool;  // the first connection's: the pool lasts as long as it
    bool extra = false;                        // opened beside the first: closes when idle

    std::list<std::shared_ptr<ChannelState>> channels;  // driver thread only
    size_t freed = 0;  // driver thread only: channels the server had taken that ended since the last turn
    std::thread th;

    ~Impl() {
        if (ev) ssh_event_free(ev);
        if (s) ssh_free(s);  // closes the socket
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd, &one, sizeof one);
        (void)n;
    }

    // Gives the channel's place back (without `mu` held).
    void give_back(ChannelState& st) {
        if (!st.has_place) return;
        st.has_place = false;
        if (auto p = pool.lock()) p->give_back(*self, st.use);
    }
};

}  // namespace th::servers
