#pragma once
// One connection of the headless server as httplib reads and answers it. Reads stop at the request's
// deadline and at its byte budget: the headers get kMaxHeaderBytes, and a body only what the screen
// allowed once the headers passed. What the accept loop reads to choose whom to drop when the places
// run out is kept on the connection's place: whether it waits on this side or on its peer, and when it
// last moved forward.
#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace th::bridge {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr auto kRequestDeadline = std::chrono::seconds(30);  // the whole request, headers and body
constexpr int kWriteWaitMs = 30'000;

// Now on the steady clock, as the places are stamped.
int64_t ticks_now();

// A connection's place as its stream keeps it and the accept loop reads it.
struct Place {
    std::atomic<bool> proven{false};    // a request on it carried the token
    std::atomic<bool> partial{false};   // bytes of a request have come and it is not answered yet
    std::atomic<int64_t> progress{0};   // its accept, then its last byte out
    // Nonzero while it waits on this side (its bytes not yet read, its request being answered), since
    // then; zero while this side waits on its peer for bytes or for room to write.
    std::atomic<int64_t> owed_since{0};
};

class ConnStream : public httplib::Stream {
  public:
    ConnStream(int fd, Place& place) : fd_(fd), place_(place) {}

    // A request on this connection carried the token.
    void mark_proven() { place_.proven = true; }

    // A new request starts: its deadline runs from its first byte.
    void begin() {
        if (pos_ < len_) place_.partial = true;
        deadline_ = std::chrono::steady_clock::now() + kRequestDeadline;
        budget_end_ = consumed_ + kMaxHeaderBytes;
        body_end_.reset();
        close_after_ = false;
    }
    void allow_body(std::size_t n) {
        body_end_ = consumed_ + n;
        budget_end_ = consumed_ + n;
    }
    // The announced body will not be read: the connection cannot carry another request.
    void refuse_body() { close_after_ = true; }
    bool must_close() const { return close_after_ || (body_end_ && consumed_ < *body_end_); }
    // Waits up to `limit` for the next request; false when none came.
    bool wait_next(std::chrono::milliseconds limit);
    // While set, a wait for the socket also ends when `fd` becomes readable (-1: none).
    void set_abort(int fd) { abort_fd_ = fd; }
    // The next write is a response's head and its body follows at once: the two leave in one packet.
    void body_follows() { more_ = true; }

    bool is_readable() const override { return pos_ < len_ || wait(POLLIN, remaining_ms()); }
    bool is_writable() const override { return wait(POLLOUT, kWriteWaitMs); }
    ssize_t read(char* ptr, std::size_t size) override;
    // Sends at once and waits for room only when the socket has none (a poll before every send cost a
    // system call each), up to kWriteWaitMs each time no byte could go.
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
    socket_t socket() const override { return fd_; }

  private:
    int remaining_ms() const;
    bool wait(short what, int ms) const;
    ssize_t fill(bool timed);

    int fd_;
    Place& place_;
    int abort_fd_ = -1;
    char buf_[4096];
    std::size_t pos_ = 0, len_ = 0;
    std::size_t consumed_ = 0, budget_end_ = kMaxHeaderBytes;
    std::optional<std::size_t> body_end_;
    bool close_after_ = false;
    bool more_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// The stream of the request this thread is handling (each connection has a thread of its own).
inline thread_local ConnStream* t_conn = nullptr;

}  // namespace th::bridge
