#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servers/sh_line.hpp"
#include "servers/store.hpp"

struct ssh_channel_struct;

namespace th::servers {

using Clock = std::chrono::steady_clock;

// Limits of one connection. The defaults are the product's; tests shorten them.
struct ConnectOptions {
    // Resolution, TCP connect, identification and the first key exchange with its host-key verdict.
    std::chrono::milliseconds connect_timeout{25'000};
    // Nothing received for this long sends a keepalive that asks for a reply...
    std::chrono::milliseconds keepalive_interval{30'000};
    // ...and the connection is closed when the count of silent intervals would exceed this.
    int keepalive_limit = 4;
    // No event of the connection (other than a keepalive) for this long closes it.
    std::chrono::milliseconds inactivity_timeout{1'800'000};
    // A new channel waits this long at most for a place on the connection, and after the server has
    // refused to open it, as long again for the server to take it. The longest command the program
    // runs (600 s) ends within it.
    std::chrono::milliseconds channel_wait{600'000};
    // A terminal beyond kTerminalCeiling waits this long for another to end before it is refused.
    std::chrono::milliseconds terminal_wait{5'000};
    // A connection opened beside the first one, for the channels beyond the server's own session
    // limit, is closed after this long without a channel.
    std::chrono::milliseconds extra_idle{60'000};
};

// How many session channels one connection holds at once. OpenSSH serves ten per connection unless
// its MaxSessions says otherwise; the two left over cover what the server still counts after this
// side let go (a command whose channel closed on its time-out runs on there until it ends). A server
// that keeps fewer is given the same number of channels over further connections (see
// SshSession::open_channel).
inline constexpr int kChannelCeiling = 8;
// How many of those terminals may hold, so that commands always find room beside them. One more is
// refused (after ConnectOptions::terminal_wait) rather than kept waiting behind terminals that may
// stay open for hours.
inline constexpr int kTerminalCeiling = 4;

// What a channel is for: a terminal counts against kTerminalCeiling as well. A command ends by
// itself; a terminal or a subsystem (SFTP) stays open as long as its owner keeps it.
enum class ChannelUse { Command, Terminal, Subsystem };

// One message of a channel, in arrival order.
struct ChannelMsg {
    enum class Kind { Data, ExtData, ExitStatus, ExitSignal, Eof, Closed, Failed };
    Kind kind;
    std::string bytes;  // Data, ExtData; the signal name; the failure text
    int code = 0;       // ExitStatus
};

class SshSession;
struct ChannelState;

// A channel read through `recv` holds at most this many messages. When its reader falls behind, the
// connection stops taking that channel's data, so the server's window closes and it waits; the other
// channels of the connection keep flowing.
inline constexpr std::size_t kChannelQueueCap = 100;

// Receives a channel's messages on the connection's driver thread, in arrival order, instead of the
// channel's queue. It must not block, and must not drop the last reference to a Channel or SshSession
// (that would end the driver from its own thread).
using ChannelSink = std::function<void(ChannelMsg&&)>;

// A session channel on a connection. Requests are queued to the connection's driver thread in call
// order and answered on the message stream; a failed request ends the stream with a Failed message.
// Dropping the channel closes it.
class Channel {
  public:
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Runs `command`, a POSIX sh script, through whatever login shell the account has: only the
    // script's own output reaches `recv`, not what the login shell's start-up files print before it
    // (see sh_line.hpp). A login shell that runs no command at all (an account limited to SFTP, a
    // nologin shell, a key bound to a command of its own) ends the stream with Failed
    // "NO_REMOTE_COMMANDS" and what the server said instead; a `base64` on the server that does not
    // give back the script whole, with Failed naming it. The exit status is the sh's own, told after
    // the output ends. Throws AppError Ssh for a script longer
    // than kScriptBytes.
    void exec(std::string command);
    void request_pty(std::string term, uint32_t cols, uint32_t rows);
    void shell();
    void subsystem(std::string name);
    void window_change(uint32_t cols, uint32_t rows);
    void write(std::string data);
    // As write; the buffer comes back to `give_back`, emptied with its room kept, once it is written
    // or the channel has dropped it, on the connection's driver thread (so `give_back` must not
    // block): a writer that sends a lot reuses a few buffers instead of taking new memory for each.
    void write(std::string data, std::function<void(std::string&&)> give_back);
    // As write; the future is ready once every byte is handed to the connection, and holds AppError
    // Ssh when the channel ends first. Writes on one channel go out one after the other, never mixed.
    std::future<void> write_acked(std::string data);
    void send_eof();
    void close();

    // Waits until the server has taken the channel. Requests queued meanwhile go out once it has. An
    // open the server refuses while this connection's own channels fill its session limit moves, with
    // its queued requests, to another connection of the server (see SshSession::open_channel). Any
    // other refusal (the server may still count channels that ended here) is tried again each time
    // another channel of the connection has ended and after growing pauses, for
    // ConnectOptions::channel_wait at most (a few times only when no other channel of the connection
    // is open). Throws AppError Ssh with the SSH layer's text when the channel cannot be opened.
    void wait_open();

    // The next message; nothing when the deadline passes first. After Closed or Failed the stream has
    // ended and every further call answers Closed at once.
    std::optional<ChannelMsg> recv(Clock::time_point deadline);
    // How many messages wait for `recv`.
    std::size_t queued() const;

  private:
    friend class SshSession;
    Channel(std::shared_ptr<SshSession> session, std::shared_ptr<ChannelState> state)
        : session_(std::move(session)), st_(std::move(state)) {}
    void queue(std::function<int(ssh_channel_struct*)> op);
    std::optional<ChannelMsg> next(Clock::time_point deadline);
    std::shared_ptr<SshSession> session_;
    std::shared_ptr<ChannelState> st_;
    // The reader's side of an exec: what is the command's own output.
    std::unique_ptr<OwnOutput> own_;
    std::optional<int> login_status_;  // the login shell's exit status, when it told one
    std::deque<ChannelMsg> ahead_;     // what the end of an exec brought, for the next calls
};

struct SftpHandle;  // the session's SFTP client, opened on first use by its owner

// One open, authenticated SSH connection, driven by one thread of its own that polls the socket and
// feeds the channels' message queues. Safe to use from any thread. Built by `connect`.
class SshSession : public std::enable_shared_from_this<SshSession> {
  public:
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    // The server record as read at connect time.
    const Server server;
    // The password sudo is fed on standard input, resolved once at connect time.
    const std::optional<std::string> sudo_password;
    // The SFTP slot: empty until first use.
    struct {
        std::mutex mu;
        std::shared_ptr<SftpHandle> handle;
    } sftp;

    // A new session channel. It first waits for a place (kChannelCeiling), first come first served,
    // for ConnectOptions::channel_wait at most; the server's answer to the open is not waited for
    // (see Channel::wait_open). With a sink, its messages go to the sink and `recv` sees none; a
    // channel released by its owner ends with Closed, and its place is free again once the channel
    // has ended in any way.
    // The places are this connection's until the server first refuses a channel while this
    // connection's own channels are open there: their number is then taken as the server's limit of
    // sessions per connection (OpenSSH's MaxSessions), and a channel for which no connection of the
    // server has room under it goes on a further connection of the connection's pool (ssh_pool.hpp),
    // opened with the same record, host-key pin and stored secrets; the places (kChannelCeiling,
    // kTerminalCeiling) still count all the connections together. A further connection closes once it
    // has been without a channel for ConnectOptions::extra_idle, and with this one. When no further
    // connection can be opened, the SFTP channel, if nobody uses it, is closed to make room (the next
    // SFTP user opens it again).
    // Throws AppError Ssh when the connection has closed, when no place came in time, when a terminal
    // would be one more than kTerminalCeiling, or, naming the server's limit, when a further
    // connection was needed and could not be opened, no idle SFTP channel could make room, and no
    // command holds a place (which would give it back when it ends).
    std::shared_ptr<Channel> open_channel(ChannelSink sink = {}, ChannelUse use = ChannelUse::Command);
    // The connection has ended (server closed it, network or protocol error, keepalive limit,
    // inactivity, or disconnect).
    bool is_closed() const { return closed_.load(); }
    // Sends the SSH disconnect, closes the socket and ends the driver, the further connections of
    // its pool with it; waits until the message is on its way. Channels still open end with Closed,
    // and whoever still holds the session learns that it has closed.
    void disconnect();
    // How many TCP connections this process has opened to servers (tests check reuse with it).
    static uint64_t connections_opened();
    // How many channel opens wait for a place on this connection (tests check the ceiling with it).
    size_t channels_waiting() const;

    // How many connections of this server are open besides this one (tests check them with it).
    size_t extra_connections() const;

    struct Impl;

  private:
    friend class Channel;
    friend class ConnectionPool;
    friend std::shared_ptr<SshSession> make_session(Server, std::optional<std::string>, std::unique_ptr<Impl>);
    SshSession(Server server, std::optional<std::string> sudo, std::unique_ptr<Impl> impl);
    void post(std::function<void()> fn);
    void start();
    void wake();
    // Hands a channel that was given a place here to the driver; false when the driver has ended.
    bool take_channel(const std::shared_ptr<ChannelState>& st);
    // Gives the channel a place on a connection of the pool this one belongs to; answers that
    // connection. `again`: the channel had a place and was refused.
    static std::shared_ptr<SshSession> place(const std::shared_ptr<SshSession>& any,
                                             const std::shared_ptr<ChannelState>& st, bool again);

    std::unique_ptr<Impl> impl_;
    std::atomic<bool> closed_{false};
    int places_ = 0;  // channels with a place on this connection; under its pool's lock
};

// Opens a connection to the server and checks its host key against the pinned fingerprint
// (HOSTKEY_UNKNOWN / HOSTKEY_MISMATCH), then authenticates and starts the driver. `read_secret` is
// asked for the server's credential-store accounts by kind ("password", "passphrase", "sudo") only
// when needed; the session keeps a copy to open further connections the same way (see open_channel).
// Throws AppError.
std::shared_ptr<SshSession> connect_session(
    const Server& server, const std::function<std::optional<std::string>(std::string_view kind)>& read_secret,
    const ConnectOptions& opts = {});

}  // namespace th::servers
