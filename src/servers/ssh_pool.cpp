#include "servers/ssh_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/error.hpp"

namespace th::servers {

namespace {

std::string limit_text(int limit) {
    return limit == 1 ? "one session per connection (MaxSessions 1) and it is in use"
                      : fmt::format("{0} sessions per connection (MaxSessions {0}) and they are in use", limit);
}

AppError no_place_in_time(const ConnectOptions& opts) {
    return AppError::ssh(fmt::format("no channel of the connection came free within {}s",
                                     std::chrono::duration_cast<std::chrono::seconds>(opts.channel_wait).count()));
}

}  // namespace

bool ConnectionPool::ended(const std::shared_ptr<SshSession>& first) const {
    return closed_ || !first || first->is_closed();
}

std::shared_ptr<SshSession> ConnectionPool::pick(const std::shared_ptr<SshSession>& first,
                                                 std::vector<std::shared_ptr<SshSession>>& gone) {
    for (auto it = extras_.begin(); it != extras_.end();) {
        if ((*it)->is_closed()) {
            gone.push_back(std::move(*it));
            it = extras_.erase(it);
        } else {
            ++it;
        }
    }
    auto room = [&](const SshSession& c) { return !c.is_closed() && (limit_ == 0 || c.places_ < limit_); };
    if (room(*first)) return first;
    for (const auto& e : extras_)
        if (room(*e)) return e;
    return nullptr;
}

std::shared_ptr<SshSession> ConnectionPool::place(const std::shared_ptr<ChannelState>& st, ChannelUse use,
                                                  bool again) {
    // Connections that leave the pool, and these references, end outside its lock: their drivers take
    // it as they end.
    std::vector<std::shared_ptr<SshSession>> gone;
    auto first = first_.lock();
    std::unique_lock lk(mu_);
    if (ended(first)) throw AppError::ssh("connection closed");
    const bool terminal = use == ChannelUse::Terminal;
    if (terminal && !again) {
        // One that was just closed gives its place back a moment later.
        bool room = cv_.wait_until(lk, Clock::now() + opts_.terminal_wait,
                                   [&] { return ended(first) || terminals_ < kTerminalCeiling; });
        if (ended(first)) throw AppError::ssh("connection closed");
        if (!room)
            throw AppError::ssh(fmt::format(
                "{} terminals are open on this server, as many as one connection keeps: close one first",
                kTerminalCeiling));
    }
    if (terminal) ++terminals_;
    const void* me = st.get();
    if (again)
        line_.push_front(me);  // it waited before the others
    else
        line_.push_back(me);
    const auto deadline = Clock::now() + opts_.channel_wait;
    std::shared_ptr<SshSession> target;
    std::optional<AppError> failure;
    bool sftp_tried = false;
    for (;;) {
        bool turn = cv_.wait_until(lk, deadline, [&] {
            return ended(first) || (!growing_ && line_.front() == me && used_ < kChannelCeiling);
        });
        if (ended(first)) {
            failure = AppError::ssh("connection closed");
            break;
        }
        if (!turn) {
            failure = no_place_in_time(opts_);
            break;
        }
        if (auto c = pick(first, gone)) {
            if (!c->take_channel(st)) continue;  // it closed a moment ago: it is left out next time
            ++used_;
            if (use == ChannelUse::Command) ++commands_;
            ++c->places_;
            target = std::move(c);
            break;
        }
        // Every connection holds as many channels as the server keeps on one: one more connection,
        // while the others wait behind this channel.
        growing_ = true;
        lk.unlock();
        std::shared_ptr<SshSession> more;
        std::string why;
        try {
            more = open_more_(shared_from_this());
        } catch (const AppError& e) {
            why = e.display();
            if (why.rfind("SSH: ", 0) == 0) why.erase(0, 5);
        }
        lk.lock();
        growing_ = false;
        cv_.notify_all();
        if (more) {
            if (ended(first)) {
                // The pool was closed while this one was being opened: it goes at once.
                lk.unlock();
                more->disconnect();
                gone.push_back(std::move(more));
                lk.lock();
                continue;
            }
            extras_.push_back(std::move(more));
            continue;
        }
        // A channel that ended while the connection was tried (a command's answer comes before its
        // channel is closed) has given its place back by now.
        if (pick(first, gone)) continue;
        // No further connection: the SFTP channel gives its place up while nobody uses it (the slot
        // holds the only reference); the next SFTP user opens it again. One who holds the slot's lock
        // is opening it, and so uses it.
        if (!sftp_tried) {
            sftp_tried = true;
            lk.unlock();
            std::shared_ptr<SftpHandle> idle;
            {
                std::unique_lock slk(first->sftp.mu, std::try_to_lock);
                if (slk && first->sftp.handle.use_count() == 1) idle.swap(first->sftp.handle);
            }
            const bool freed = idle != nullptr;
            idle.reset();  // its channel closes; the place comes back once the driver has let it go
            lk.lock();
            if (freed || pick(first, gone)) {
                cv_.wait_until(lk, deadline, [&] { return ended(first) || pick(first, gone) != nullptr; });
                continue;
            }
        }
        // A command gives its place back when it ends: this channel waits for it, as beyond the
        // ceiling. Only terminals and an SFTP channel in use never make room by themselves.
        if (commands_ > 0) {
            if (!cv_.wait_until(lk, deadline, [&] { return ended(first) || pick(first, gone) != nullptr; })) {
                failure = no_place_in_time(opts_);
                break;
            }
            continue;
        }
        failure = AppError::ssh(
            fmt::format("the server allows {}; another connection to it failed: {}", limit_text(limit_), why));
        break;
    }
    line_.erase(std::find(line_.begin(), line_.end(), me));
    // Whoever is next in line may go now, whether this one took a place or gave up.
    cv_.notify_all();
    if (failure) {
        if (terminal) --terminals_;
        lk.unlock();
        throw *failure;
    }
    lk.unlock();
    target->wake();
    return target;
}

void ConnectionPool::give_back(SshSession& on, ChannelUse use) {
    std::lock_guard lk(mu_);
    --used_;
    --on.places_;
    if (use == ChannelUse::Terminal) --terminals_;
    if (use == ChannelUse::Command) --commands_;
    cv_.notify_all();
}

bool ConnectionPool::refused_for_limit(int open_here) {
    if (open_here == 0) return false;
    std::lock_guard lk(mu_);
    if (!open_more_) return false;
    if (limit_ == 0) limit_ = open_here;
    return open_here >= limit_;
}

bool ConnectionPool::retire_if_idle(SshSession& extra) {
    std::lock_guard lk(mu_);
    if (extra.places_ != 0) return false;
    // Marked here, under the lock that placing takes, so that no channel is given a place on it now.
    extra.closed_ = true;
    return true;
}

void ConnectionPool::connection_ended() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

void ConnectionPool::close() {
    std::vector<std::shared_ptr<SshSession>> extras;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        extras.swap(extras_);
        cv_.notify_all();
    }
    for (auto& e : extras) e->disconnect();
}

size_t ConnectionPool::waiting() const {
    std::lock_guard lk(mu_);
    return line_.size();
}

size_t ConnectionPool::open_extras() const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(
        std::count_if(extras_.begin(), extras_.end(), [](const auto& e) { return !e->is_closed(); }));
}

}  // namespace th::servers
