#pragma once
// The connections to one server that share its channels: the first one, which the session cache keeps,
// and those opened beside it when the server keeps fewer sessions on a connection than are wanted at
// once. The pool hands out the places (kChannelCeiling, kTerminalCeiling) over all of them, decides
// which connection a channel goes on, opens a further one when none has room, and closes them: an idle
// one after ConnectOptions::extra_idle, all of them with the first.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "servers/ssh_session.hpp"

namespace th::servers {

struct ChannelState;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    // Opens one more connection to the server, authenticated as the first one was, as a member of the
    // pool given.
    using Opener = std::function<std::shared_ptr<SshSession>(const std::shared_ptr<ConnectionPool>&)>;

    ConnectionPool(ConnectOptions opts, Opener open_more) : opts_(opts), open_more_(std::move(open_more)) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The first connection, set once before the pool is shared; the pool lasts as long as it does.
    void set_first(const std::weak_ptr<SshSession>& first) { first_ = first; }
    const ConnectOptions& options() const { return opts_; }

    // Gives the channel a place on a connection of the pool, first come first served, and hands it to
    // that connection's driver; answers that connection. `again`: the channel had a place and the
    // server refused it, so it goes before the others in line. See SshSession::open_channel for what
    // waits and what fails.
    std::shared_ptr<SshSession> place(const std::shared_ptr<ChannelState>& st, ChannelUse use, bool again);
    // A channel with a place on `on` has left its connection: the place goes to the next in line.
    void give_back(SshSession& on, ChannelUse use);
    // The server refused a channel while `open_here` channels of the same connection were open there:
    // whether that is its limit of sessions per connection, so that the channel goes on another
    // connection. The first such refusal teaches the limit; fewer open than that (the server still
    // counts channels that ended here) or none is not the limit at work.
    bool refused_for_limit(int open_here);
    // A further connection without a channel for ConnectOptions::extra_idle: true when it is to close,
    // having been marked closed so that no channel is given a place on it any more; false when a
    // channel has just been given one.
    bool retire_if_idle(SshSession& extra);
    // A connection of the pool has ended: whoever waits for a place looks again.
    void connection_ended();
    // Closes every further connection, also one being opened now, and opens no more: the first one is
    // going. Waits until each has sent its disconnect. Safe to call more than once.
    void close();

    // How many channel opens wait for a place (tests check the ceiling with it).
    size_t waiting() const;
    // How many further connections are open (tests check them with it).
    size_t open_extras() const;

  private:
    // Under mu_: the first connection with room under the server's limit; connections found closed
    // leave the pool into `gone`, to end outside the lock.
    std::shared_ptr<SshSession> pick(const std::shared_ptr<SshSession>& first,
                                     std::vector<std::shared_ptr<SshSession>>& gone);
    // Under mu_: the pool is closing or its first connection has ended.
    bool ended(const std::shared_ptr<SshSession>& first) const;

    const ConnectOptions opts_;
    const Opener open_more_;
    std::weak_ptr<SshSession> first_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    int used_ = 0;       // places taken on all the connections (kChannelCeiling)
    int terminals_ = 0;  // of those, and of the terminals waiting for one (kTerminalCeiling)
    int commands_ = 0;   // of those, the commands' (which end by themselves)
    std::deque<const void*> line_;  // who waits for a place, first come first served
    // The server's sessions per connection, learnt from its first refusal while channels of ours were
    // open there; 0 until then.
    int limit_ = 0;
    bool growing_ = false;  // a further connection is being opened: who is in line waits for it
    bool closed_ = false;   // the first connection is going: nothing more is opened
    std::vector<std::shared_ptr<SshSession>> extras_;
};

}  // namespace th::servers
