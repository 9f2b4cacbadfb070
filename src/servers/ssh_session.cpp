#include "servers/ssh_session_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <utility>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "servers/keys.hpp"
#include "servers/sh_line.hpp"
#include "servers/ssh_pool.hpp"

namespace th::servers {

std::string ssh_error_text(ssh_session s, std::string_view fallback) {
    const char* e = s ? ssh_get_error(s) : nullptr;
    if (e && *e) return e;
    return std::string(fallback);
}

namespace {

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* st = static_cast<ChannelState*>(user);
    // Consuming nothing leaves the bytes in libssh's buffer, which it offers whole again with the next
    // packet; it does not widen the window meanwhile, so the server stops sending on this channel.
    if (st->holding() || st->room() == 0) {
        st->held[is_stderr ? 1 : 0] = len;
        return 0;
    }
    st->push({is_stderr ? ChannelMsg::Kind::ExtData : ChannelMsg::Kind::Data,
              std::string(static_cast<const char*>(data), len)});
    return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<ChannelState*>(user)->deliver({ChannelMsg::Kind::Eof, {}});
}
void on_close(ssh_session, ssh_channel, void* user) {
    auto* st = static_cast<ChannelState*>(user);
    st->remote_closed = true;
    st->deliver({ChannelMsg::Kind::Closed, {}});
}
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ChannelState*>(user)->deliver({ChannelMsg::Kind::ExitStatus, {}, status});
}
void on_exit_signal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* user) {
    static_cast<ChannelState*>(user)->deliver({ChannelMsg::Kind::ExitSignal, sig ? sig : ""});
}

// Hands what was held back to the reader as far as the queue has room. Each held stream is read
// whole: libssh widens the window after every read, so reading part of it would let the buffer grow
// again. Reading no more than the buffer holds lets libssh answer from it without handling packets
// (and so without calling back). The bytes are split into messages of about a packet each, fewer and
// larger ones when the queue has no room for that many.
void catch_up(ssh_session s, ChannelState& st) {
    constexpr size_t kPiece = 32 * 1024;
    for (int e = 0; e < 2; ++e) {
        if (st.held[e] == 0) continue;
        size_t pieces = (st.held[e] + kPiece - 1) / kPiece;
        size_t want = std::min(pieces, kChannelQueueCap / 2);
        size_t free = st.room(want);
        if (free < want) return;
        std::string buf(st.held[e], '\0');
        int n = ssh_channel_read_nonblocking(st.ch, buf.data(), st.held[e], e);
        if (n == SSH_ERROR) {
            st.push({ChannelMsg::Kind::Failed, ssh_error_text(s, "channel read failed")});
            st.held[0] = st.held[1] = 0;
            st.behind.clear();
            st.released = true;
            return;
        }
        st.held[e] = n > 0 && static_cast<uint32_t>(n) < st.held[e] ? st.held[e] - static_cast<uint32_t>(n) : 0;
        if (n <= 0) continue;
        size_t len = static_cast<size_t>(n);
        size_t step = (len + std::min(pieces, free) - 1) / std::min(pieces, free);
        for (size_t off = 0; off < len; off += step)
            st.push({e ? ChannelMsg::Kind::ExtData : ChannelMsg::Kind::Data, buf.substr(off, step)});
        if (st.held[e] != 0) return;  // the queue is checked again before the rest
    }
    while (st.held[0] == 0 && st.held[1] == 0 && !st.behind.empty() && st.room() > 0) {
        st.push(std::move(st.behind.front()));
        st.behind.pop_front();
    }
}


void free_channel(ChannelState& st) {
    if (!st.ch) return;
    ssh_remove_channel_callbacks(st.ch, &st.cb);
    // Frees at once, or (open channel) sends close and lets libssh finish it when the reply comes.
    ssh_channel_free(st.ch);
    st.ch = nullptr;
}

// A channel leaves the driver's list: whatever ended it, its place goes to the next in line.
void retire(SshSession::Impl& im, ChannelState& st) {
    st.done = true;
    if (st.on_server) ++im.freed;
    free_channel(st);
    im.give_back(st);
}

// Whether a channel the server refused goes to another connection: when channels of this one are
// open there, at least as many as the server's limit learnt so far, the server's own limit is what
// refused it (the first such refusal teaches the limit). Fewer than that (the server still counts
// channels that ended here) or none (nothing of ours fills the server's limit) is left to the retries.
bool goes_elsewhere(SshSession::Impl& im, const ChannelState& st) {
    int open = 0;
    for (const auto& c : im.channels)
        if (c.get() != &st && c->on_server) ++open;
    auto p = im.pool.lock();
    return p && p->refused_for_limit(open);
}

// libssh 0.10 holds a packet back until its poll has seen the socket writable, forgets what it holds on
// a disconnect, and leaves open a socket it was handed. So the poll runs first (what the channels'
// closes left waiting goes out), then the disconnect ("by application", "bye"), and then the socket is
// shut down and closed here, so that the server's side ends at once. When the connection had failed,
// libssh has closed the socket itself and its number may already be another's: only the same socket
// is closed.
void say_goodbye(ssh_session s, ssh_event ev) {
    const int fd = ssh_get_fd(s);
    const int keep = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (ssh_is_connected(s)) {
        ssh_set_blocking(s, 0);
        for (int i = 0; i < 3; ++i) ssh_event_dopoll(ev, 50);
        ssh_session_set_disconnect_message(s, "bye");
        // Blocking for a moment so that the message leaves before the socket closes.
        long one_second = 1;
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &one_second);
        ssh_set_blocking(s, 1);
    }
    ssh_disconnect(s);
    if (keep < 0) return;
    struct stat a {}, b {};
    if (::fstat(fd, &a) == 0 && ::fstat(keep, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) ::close(fd);
    ::shutdown(keep, SHUT_RDWR);
    ::close(keep);
}

}  // namespace

SshSession::SshSession(Server server_, std::optional<std::string> sudo, std::unique_ptr<Impl> impl)
    : server(std::move(server_)), sudo_password(std::move(sudo)), impl_(std::move(impl)) {
    impl_->self = this;
}

SshSession::~SshSession() {
    // The further connections go first: they serve this one's owners only.
    if (impl_->own_pool) impl_->own_pool->close();
    {
        std::lock_guard lk(impl_->mu);
        impl_->stop = true;
    }
    impl_->wake();
    if (impl_->th.joinable()) impl_->th.join();
}


size_t SshSession::channels_waiting() const {
    auto p = impl_->pool.lock();
    return p ? p->waiting() : 0;
}

size_t SshSession::extra_connections() const {
    auto p = impl_->pool.lock();
    return p ? p->open_extras() : 0;
}

void SshSession::wake() { impl_->wake(); }

bool SshSession::take_channel(const std::shared_ptr<ChannelState>& st) {
    std::lock_guard lk(impl_->mu);
    if (impl_->exited) return false;  // it has closed, and so is passed over next time
    st->has_place = true;
    impl_->new_channels.push_back(st);
    return true;
}

void SshSession::post(std::function<void()> fn) {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->exited) return;
        impl_->inbox.push_back(std::move(fn));
    }
    impl_->wake();
}

void SshSession::disconnect() {
    // The connections opened beside this one go with it.
    if (impl_->own_pool) impl_->own_pool->close();
    std::unique_lock lk(impl_->mu);
    if (closed_ || impl_->disconnected) return;
    impl_->disconnect = true;
    lk.unlock();
    impl_->wake();
    lk.lock();
    // The driver answers within one loop turn; the bound only guards against a driver that died.
    impl_->done_cv.wait_for(lk, std::chrono::seconds(5), [&] { return impl_->disconnected || closed_.load(); });
}

std::shared_ptr<Channel> SshSession::open_channel(ChannelSink sink, ChannelUse use) {
    auto st = std::make_shared<ChannelState>();
    st->sink = std::move(sink);
    st->use = use;
    auto target = place(shared_from_this(), st, false);
    return std::shared_ptr<Channel>(new Channel(std::move(target), st));
}

std::shared_ptr<SshSession> SshSession::place(const std::shared_ptr<SshSession>& any,
                                              const std::shared_ptr<ChannelState>& st, bool again) {
    auto p = any->impl_->pool.lock();
    if (!p) throw AppError::ssh("connection closed");
    return p->place(st, st->use, again);
}

namespace {
void setup_channel(ssh_session s, ChannelState& st) {
    st.ch = ssh_channel_new(s);
    if (!st.ch) {
        st.push({ChannelMsg::Kind::Failed, ssh_error_text(s, "cannot create a channel")});
        return;
    }
    ssh_callbacks_init(&st.cb);
    st.cb.userdata = &st;
    st.cb.channel_data_function = on_data;
    st.cb.channel_eof_function = on_eof;
    st.cb.channel_close_function = on_close;
    st.cb.channel_exit_status_function = on_exit_status;
    st.cb.channel_exit_signal_function = on_exit_signal;
    ssh_set_channel_callbacks(st.ch, &st.cb);
}

// A refused open is tried again when another channel of the connection has ended, and besides after
// pauses that grow from the first to the longest: the server may still count a channel that ended
// here a moment ago, or one of its own whose command runs on.
constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{2'000};
// With nothing else of the connection open, opening, or just ended, a refusal is tried this many times
// more before it stands.
constexpr int kLoneTries = 5;

// One step of opening a channel. An open that the server refuses waits to be tried again (the driver
// decides when, and whether); any other failure ends the channel.
void advance_open(ssh_session s, ChannelState& st, Clock::time_point now) {
    int rc = ssh_channel_open_session(st.ch);
    if (rc == SSH_AGAIN) return;
    if (rc == SSH_OK) {
        st.on_server = true;
        st.opened();
        return;
    }
    std::string why = ssh_error_text(s, "channel open failed");
    if (ssh_get_error_code(s) == SSH_REQUEST_DENIED) {
        st.refused = true;
        st.refusal = std::move(why);
        st.pause = std::clamp(st.pause * 2, kFirstPause, kLongestPause);
        st.next_try = now + st.pause;
    } else {
        st.push({ChannelMsg::Kind::Failed, std::move(why)});
        st.ops.clear();
        st.released = true;
    }
    free_channel(st);
}
}  // namespace

void SshSession::start() {
    Impl* im = impl_.get();
    im->th = std::thread([this, im] {
        ssh_set_blocking(im->s, 0);
        auto now = Clock::now();
        auto last_rx = now, last_activity = now;
        uint64_t seen_packets = im->rx.in_packets;
        int silent = 0;
        auto idle_since = now;  // a further connection's last moment with a channel
        auto end_all = [&](const std::string& why) {
            for (auto& st : im->channels) {
                st->push({ChannelMsg::Kind::Closed, why});
                st->ops.clear();  // pending writes learn that they never went out
                retire(*im, *st);
            }
            im->channels.clear();
        };
        for (;;) {
            std::deque<std::function<void()>> work;
            std::vector<std::shared_ptr<ChannelState>> fresh;
            bool stop, disconnect;
            {
                std::lock_guard lk(im->mu);
                work.swap(im->inbox);
                fresh.swap(im->new_channels);
                stop = im->stop;
                disconnect = im->disconnect;
            }
            if (!work.empty() || !fresh.empty()) last_activity = Clock::now();
            for (auto& st : fresh) {
                // Requests posted after the open run after it: the channel is listed before the work runs.
                setup_channel(im->s, *st);
                im->channels.push_back(st);
            }
            for (auto& fn : work) fn();
            // A further connection with no channel for a while goes, unless a channel has just been
            // given a place on it: the pool's lock settles which comes first.
            if (im->extra && !stop && !disconnect) {
                if (!im->channels.empty()) {
                    idle_since = Clock::now();
                } else if (Clock::now() - idle_since >= im->opts.extra_idle) {
                    auto p = im->pool.lock();
                    if (!p || p->retire_if_idle(*this))
                        disconnect = true;
                    else
                        idle_since = Clock::now();
                }
            }
            if (stop || disconnect) {
                end_all("disconnected");
                say_goodbye(im->s, im->ev);
                closed_ = true;
                std::lock_guard lk(im->mu);
                im->disconnected = true;
                im->done_cv.notify_all();
                break;
            }
            // Open what waits to be opened, then advance each channel's queued requests in order; a
            // refused request ends its stream. An open the server refuses is its own session limit at
            // work: each channel that has ended since lets one refused channel try again at once, the
            // longest waiting first; each tries again after its pause as well; all within a bounded
            // time. One with nothing left to wait for (no other channel open or opening, none just
            // ended) is tried a few times only, then fails with the server's words.
            const auto turn = Clock::now();
            size_t retries = std::exchange(im->freed, 0);
            auto nothing_to_wait_for = [&](const ChannelState& self) {
                if (retries > 0 || im->freed > 0) return false;
                for (const auto& c : im->channels)
                    if (c.get() != &self && (c->ch || c->on_server)) return false;
                return true;
            };
            bool refusals = false;
            auto next_try = Clock::time_point::max();
            for (auto it = im->channels.begin(); it != im->channels.end();) {
                ChannelState& st = **it;
                if (st.ch && !st.on_server) advance_open(im->s, st, turn);
                if (st.refused && !st.released && goes_elsewhere(*im, st)) {
                    // Its owner opens it on another connection (Channel::wait_open), with the requests
                    // it queued, which gather meanwhile.
                    st.moved = true;
                    st.done = true;
                    im->give_back(st);
                    {
                        std::lock_guard slk(st.mu);
                        st.opening = ChannelState::Opening::Moved;
                        st.cv.notify_all();
                    }
                    it = im->channels.erase(it);
                    continue;
                }
                if (st.refused && !st.released) {
                    if (st.retry_until == Clock::time_point{}) st.retry_until = turn + im->opts.channel_wait;
                    const bool alone = nothing_to_wait_for(st);
                    if (turn >= st.retry_until || (alone && st.lone_tries >= kLoneTries)) {
                        st.push({ChannelMsg::Kind::Failed, st.refusal});
                        st.ops.clear();
                        st.released = true;
                    } else if (retries > 0 || turn >= st.next_try) {
                        if (retries > 0)
                            --retries;
                        else if (alone)
                            ++st.lone_tries;
                        st.refused = false;
                        setup_channel(im->s, st);
                        if (st.ch) advance_open(im->s, st, turn);  // sends the open; the answer comes later
                    }
                }
                if (st.refused && !st.released) {
                    refusals = true;
                    next_try = std::min(next_try, st.next_try);
                }
                if (st.ch && st.holding()) catch_up(im->s, st);
                while (st.ch && st.on_server && !st.ops.empty() && !st.remote_closed) {
                    int rc = st.ops.front()(st.ch);
                    if (rc == SSH_AGAIN) break;
                    if (rc == SSH_ERROR) {
                        st.push({ChannelMsg::Kind::Failed, ssh_error_text(im->s, "channel request failed")});
                        st.ops.clear();
                        st.released = true;
                        break;
                    }
                    st.ops.pop_front();
                }
                // A channel the server has closed stays until the reader has been given what was held. One
                // whose open is still unanswered stays until the answer: the server counts it till then,
                // and only an open channel can be closed.
                const bool opening = st.ch && !st.on_server;
                if (!opening &&
                    (st.released || (!st.refused && ((st.remote_closed && !st.holding()) || !st.ch)))) {
                    st.push({ChannelMsg::Kind::Closed, "channel released"});
                    st.ops.clear();
                    retire(*im, st);
                    it = im->channels.erase(it);
                } else {
                    ++it;
                }
            }
            if (!ssh_is_connected(im->s)) {
                end_all("connection closed");
                say_goodbye(im->s, im->ev);
                closed_ = true;
                break;
            }
            now = Clock::now();
            if (im->rx.in_packets != seen_packets) {
                seen_packets = im->rx.in_packets;
                last_rx = last_activity = now;
                silent = 0;
            }
            if (now - last_activity >= im->opts.inactivity_timeout) {
                end_all("inactivity timeout");
                say_goodbye(im->s, im->ev);
                closed_ = true;
                break;
            }
            auto next_keepalive = last_rx + im->opts.keepalive_interval * (silent + 1);
            if (now >= next_keepalive) {
                if (++silent > im->opts.keepalive_limit) {
                    end_all("keepalive timeout");
                    ssh_silent_disconnect(im->s);
                    closed_ = true;
                    break;
                }
                // The first call collects the answer to an earlier keepalive when there is one; the
                // second sends a new request. While one is outstanding neither sends.
                ssh_send_keepalive(im->s);
                ssh_send_keepalive(im->s);
                next_keepalive = last_rx + im->opts.keepalive_interval * (silent + 1);
            }
            auto until = std::min(next_keepalive, last_activity + im->opts.inactivity_timeout);
            if (im->extra && im->channels.empty()) until = std::min(until, idle_since + im->opts.extra_idle);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (refusals)
                wait = std::min<int64_t>(
                    wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_try - now).count() + 1);
            int timeout = static_cast<int>(std::clamp<int64_t>(wait, 1, 1000));
            // A channel that ended this turn is a refused one's chance: the next turn comes at once.
            if (refusals && im->freed > 0) timeout = 0;
            ssh_event_dopoll(im->ev, timeout);
        }
        std::vector<std::shared_ptr<ChannelState>> orphans;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lk(im->mu);
            im->exited = true;
            orphans.swap(im->new_channels);
            dropped.swap(im->inbox);
            im->done_cv.notify_all();
        }
        for (auto& st : orphans) {
            st->push({ChannelMsg::Kind::Failed, "connection closed"});
            st->done = true;
            im->give_back(*st);
        }
        dropped.clear();
        // Whoever waits for a place learns that this connection is gone; the first one's further
        // connections go with it.
        if (auto p = im->pool.lock()) p->connection_ended();
        if (im->own_pool) im->own_pool->close();
    });
}

// ---- Channel ----

Channel::~Channel() {
    auto st = st_;
    session_->post([st] { st->released = true; });
}

void Channel::queue(std::function<int(ssh_channel_struct*)> op) {
    session_->post([st = st_, op = std::move(op)]() mutable {
        // A channel the driver has already let go takes no more requests; one on its way to another
        // connection takes them there.
        if (!st->done || st->moved) st->ops.push_back(std::move(op));
    });
}

void Channel::exec(std::string command) {
    if (command.size() > kScriptBytes) throw AppError::ssh(fmt::format("command too long ({} bytes)", command.size()));
    std::string mark = new_output_mark();
    std::string line = sh_line(command, mark);
    own_ = std::make_unique<OwnOutput>(std::move(mark));
    queue([line = std::move(line)](ssh_channel ch) { return ssh_channel_request_exec(ch, line.c_str()); });
}
void Channel::request_pty(std::string term, uint32_t cols, uint32_t rows) {
    queue([term = std::move(term), cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
    });
}
void Channel::shell() {
    queue([](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}
void Channel::subsystem(std::string name) {
    queue([name = std::move(name)](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); });
}
void Channel::window_change(uint32_t cols, uint32_t rows) {
    queue([cols, rows](ssh_channel ch) {
        return ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows));
    });
}
namespace {
// Hands as much of data[off..] to libssh as the window takes.
int write_some(ssh_channel ch, const std::string& data, size_t& off) {
    while (off < data.size()) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size() - off, 32768));
        int w = ssh_channel_write(ch, data.data() + off, n);
        if (w < 0) return SSH_ERROR;
        if (w == 0) return SSH_AGAIN;
        off += static_cast<size_t>(w);
    }
    return SSH_OK;
}
// Breaks its promise with an SSH error when dropped unkept (the request was cleared or never queued).
struct Ack {
    std::promise<void> p;
    bool kept = false;
    ~Ack() {
        if (!kept) p.set_exception(std::make_exception_ptr(AppError::ssh("channel closed")));
    }
};
}  // namespace

void Channel::write(std::string data) {
    queue([data = std::move(data), off = size_t{0}](ssh_channel ch) mutable { return write_some(ch, data, off); });
}
void Channel::write(std::string data, std::function<void(std::string&&)> give_back) {
    // Shared, so that the buffer goes back once, whenever the last copy of the request is dropped.
    struct Lent {
        Lent(std::string d, std::function<void(std::string&&)> b) : data(std::move(d)), back(std::move(b)) {}
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        ~Lent() {
            data.clear();
            if (back) back(std::move(data));
        }
        std::string data;
        std::function<void(std::string&&)> back;
    };
    auto lent = std::make_shared<Lent>(std::move(data), std::move(give_back));
    queue([lent, off = size_t{0}](ssh_channel ch) mutable { return write_some(ch, lent->data, off); });
}
std::future<void> Channel::write_acked(std::string data) {
    auto ack = std::make_shared<Ack>();
    auto fut = ack->p.get_future();
    queue([data = std::move(data), off = size_t{0}, ack](ssh_channel ch) mutable {
        int rc = write_some(ch, data, off);
        if (rc == SSH_OK) {
            ack->kept = true;
            ack->p.set_value();
        }
        return rc;
    });
    return fut;
}
void Channel::send_eof() {
    queue([](ssh_channel ch) { return ssh_channel_send_eof(ch); });
}
void Channel::close() {
    queue([](ssh_channel ch) { return ssh_channel_close(ch); });
}

void Channel::wait_open() {
    for (;;) {
        {
            std::unique_lock lk(st_->mu);
            st_->cv.wait(lk, [&] { return st_->opening != ChannelState::Opening::Pending; });
            if (st_->opening == ChannelState::Opening::Failed) throw AppError::ssh(st_->open_error);
            if (st_->opening == ChannelState::Opening::Open) return;
        }
        // The requests queued so far reach the old connection's driver before this does, and so are
        // all in the list it hands over.
        std::future<std::deque<Op>> handed;
        {
            std::promise<std::deque<Op>> p;
            handed = p.get_future();
            session_->post([st = st_, p = std::make_shared<std::promise<std::deque<Op>>>(std::move(p))] {
                p->set_value(std::move(st->ops));
            });
        }
        auto next = std::make_shared<ChannelState>();
        next->sink = st_->sink;
        next->use = st_->use;
        try {
            next->ops = handed.get();
        } catch (const std::future_error&) {  // the old connection ended first
            throw AppError::ssh("connection closed");
        }
        session_ = SshSession::place(session_, next, true);
        st_ = std::move(next);
    }
}

std::optional<ChannelMsg> Channel::recv(Clock::time_point deadline) {
    if (!ahead_.empty()) {
        ChannelMsg m = std::move(ahead_.front());
        ahead_.pop_front();
        return m;
    }
    for (;;) {
        std::optional<ChannelMsg> m = next(deadline);
        if (!m || !own_) return m;
        switch (m->kind) {
            case ChannelMsg::Kind::Data:
            case ChannelMsg::Kind::ExtData:
                m->bytes = own_->take(m->kind == ChannelMsg::Kind::ExtData ? 1 : 0, std::move(m->bytes));
                if (m->bytes.empty()) continue;
                return m;
            case ChannelMsg::Kind::ExitStatus:
                // The login shell's; the sh's own, told after the output, may follow.
                login_status_ = m->code;
                continue;
            case ChannelMsg::Kind::Closed: {
                // The login shell ended without ever starting the sh: it runs no commands. A stream
                // that ended without an exit status (a lost connection, a signal) says nothing of it.
                if (own_->undecoded())
                    return ChannelMsg{ChannelMsg::Kind::Failed,
                                      "the server's base64 did not give back the command" +
                                          (own_->said().empty() ? std::string() : ": " + own_->said())};
                if (!own_->began() && login_status_) {
                    const std::string said = own_->said();
                    return ChannelMsg{ChannelMsg::Kind::Failed,
                                      std::string(codes::NO_REMOTE_COMMANDS) + (said.empty() ? "" : "::" + said)};
                }
                for (int stream = 0; stream < 2; ++stream) {
                    std::string rest = own_->rest(stream);
                    if (!rest.empty())
                        ahead_.push_back({stream ? ChannelMsg::Kind::ExtData : ChannelMsg::Kind::Data, std::move(rest)});
                }
                const std::optional<int> code = own_->status() ? own_->status() : login_status_;
                if (code) ahead_.push_back({ChannelMsg::Kind::ExitStatus, {}, *code});
                ahead_.push_back(std::move(*m));
                own_.reset();  // the stream has ended: later calls answer Closed
                ChannelMsg first = std::move(ahead_.front());
                ahead_.pop_front();
                return first;
            }
            default:
                return m;
        }
    }
}

std::optional<ChannelMsg> Channel::next(Clock::time_point deadline) {
    std::optional<ChannelMsg> m;
    bool wake = false;
    {
        std::unique_lock lk(st_->mu);
        if (!st_->cv.wait_until(lk, deadline, [&] { return !st_->queue.empty() || st_->ended; }))
            return std::nullopt;
        if (st_->queue.empty()) return ChannelMsg{ChannelMsg::Kind::Closed, {}};
        m = std::move(st_->queue.front());
        st_->queue.pop_front();
        // Half empty before the driver takes more: it then hands over held data in large pieces.
        if (st_->stalled && st_->queue.size() <= kChannelQueueCap / 2) {
            st_->stalled = false;
            wake = true;
        }
    }
    if (wake) session_->post([] {});
    return m;
}

std::size_t Channel::queued() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
}

}  // namespace th::servers
