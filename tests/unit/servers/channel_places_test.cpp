// The channels of one connection: at most kChannelCeiling at once, terminals at most
// kTerminalCeiling of them, a place back in the line whenever a channel ends, and an open that the
// server refuses tried again once another channel has closed.
#include <atomic>
#include <thread>

#include "remote_fixture.hpp"
#include "servers/exec.hpp"
#include "servers/sftp.hpp"
#include "servers/terminals.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// What f answers, or the display text of the AppError it throws.
template <class F>
std::string error_or(F&& f) {
    try {
        return f();
    } catch (const AppError& e) {
        return e.display();
    }
}

// How many of a gate's commands have started.
int started(const RemoteGate& gate) {
    int k = 0;
    for (const auto& e : std::filesystem::directory_iterator(gate.dir.path))
        k += e.path().filename().string().rfind("started-", 0) == 0;
    return k;
}

// Runs `n` commands of the gate at once, each on a thread of its own; `out` gets what each printed.
std::vector<std::thread> run_gated(const std::shared_ptr<servers::SshSession>& s, const RemoteGate& gate, int n,
                                   std::vector<std::string>& out, std::chrono::milliseconds limit = 180s) {
    out.assign(static_cast<size_t>(n), "");
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i, limit] {
            out[static_cast<size_t>(i)] = error_or([&] { return servers::exec(s, gate.command(i), limit).stdout_text; });
        });
    return threads;
}

}  // namespace

TEST(SshChannelPlaces, CommandsBeyondTheCeilingWaitTheirTurnAndEveryEndGivesThePlaceBack) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    const std::string user = env("THB_SSH_USER_NOSUDO");
    auto s = f.connect(f.add(user, env("THB_SSH_PASSWORD")));

    // Commands that meet their time limit (the channel closed from here while the command runs on),
    // more of them than there are places: each place comes back.
    RemoteGate never(user);
    std::vector<std::string> out;
    auto threads = run_gated(s, never, servers::kChannelCeiling + 4, out, 1s);
    for (auto& t : threads) t.join();
    for (const auto& o : out) EXPECT_EQ(o, "SSH: command timed out after 1s");

    // Twenty at once: as many run as there are places, the others wait and none fails.
    RemoteGate gate(user);
    threads = run_gated(s, gate, 20, out);
    ASSERT_TRUE(gate.started(servers::kChannelCeiling));
    // Every command either runs or waits in line: none beyond the places has a channel.
    ASSERT_TRUE(wait_until([&] { return s->channels_waiting() == size_t(20 - servers::kChannelCeiling); }));
    EXPECT_EQ(started(gate), servers::kChannelCeiling);
    gate.open();
    for (auto& t : threads) t.join();
    for (const auto& o : out) EXPECT_EQ(o, "done\n");
    never.open();
}

TEST(SshChannelPlaces, TerminalsKeepRoomForCommandsAndAWaitHasALimit) {
    TH_REQUIRE_SSHD();
    servers::ConnectOptions opts;
    opts.channel_wait = 2s;
    opts.terminal_wait = 2s;
    SshFixture f(opts);
    const std::string user = env("THB_SSH_USER_NOSUDO");
    const std::string id = f.add(user, env("THB_SSH_PASSWORD"));
    auto s = f.connect(id);
    auto open_terminal = [&] { return servers::terminal_open(f.st(), *f.sv, id, 80, 24); };

    std::vector<std::string> terms;
    for (int i = 0; i < servers::kTerminalCeiling; ++i) terms.push_back(open_terminal());
    EXPECT_EQ(error_of(open_terminal),
              "SSH: 4 terminals are open on this server, as many as one connection keeps: close one first");

    // The places the terminals leave are the commands'; once those are taken too, a further command
    // waits for one no longer than the limit.
    RemoteGate gate(user);
    std::vector<std::string> out;
    auto threads = run_gated(s, gate, servers::kChannelCeiling - servers::kTerminalCeiling, out);
    ASSERT_TRUE(gate.started(servers::kChannelCeiling - servers::kTerminalCeiling));
    EXPECT_EQ(error_of([&] { servers::exec(s, "echo late", 10s); }),
              "SSH: no channel of the connection came free within 2s");

    // A closed terminal's place goes to the next terminal at once.
    servers::terminal_close(*f.sv, terms.back());
    terms.back() = open_terminal();

    gate.open();
    for (auto& t : threads) t.join();
    for (const auto& o : out) EXPECT_EQ(o, "done\n");
    EXPECT_EQ(servers::exec(s, "echo after", 60s).stdout_text, "after\n");
    for (const auto& t : terms) servers::terminal_close(*f.sv, t);
}

TEST(SshChannelPlaces, ChannelsBeyondTheServersLimitGoOnFurtherConnections) {
    TH_REQUIRE_SSHD();
    // A server that keeps two sessions a connection, far fewer than this side's places.
    OwnSshd two(2);
    SshFixture f;
    const std::string user = env("THB_SSH_USER_NOSUDO");
    const std::string id = f.add(user, env("THB_SSH_PASSWORD"));
    two.serve(f, id);
    auto s = f.connect(id);

    // Twelve commands held on the server: the server refuses a third on the first connection, and
    // as many run as there are places, two on each connection; the others wait for a place.
    RemoteGate gate(user);
    std::vector<std::string> out(12);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < out.size(); ++i)
        threads.emplace_back([&, i] {
            out[i] = error_or([&] {
                return servers::exec(s, fmt::format("{}; echo {}", gate.command(int(i)), i), 60s).stdout_text;
            });
        });
    ASSERT_TRUE(gate.started(2));
    ASSERT_TRUE(wait_until([&] { return two.log().find("no more sessions") != std::string::npos; }))
        << "the server refused nothing: nothing was tried";
    ASSERT_TRUE(gate.started(servers::kChannelCeiling));
    ASSERT_TRUE(wait_until([&] { return s->channels_waiting() == size_t(12 - servers::kChannelCeiling); }));
    EXPECT_EQ(s->extra_connections(), size_t(servers::kChannelCeiling / 2 - 1));
    gate.open();
    // The SFTP channel, which stays open, is refused and taken like the others.
    std::string sftp = error_or([&] { return std::to_string(servers::open_sftp(s)->stat("/").permissions.value_or(0) & 0777); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], fmt::format("done\n{}\n", i));
    EXPECT_EQ(sftp, "493");  // 0755

    // A refusal with no channel of this connection open has nothing to wait for.
    OwnSshd none(0);
    const std::string closed = f.add(user, env("THB_SSH_PASSWORD"));
    none.serve(f, closed);
    std::string e = error_of([&] { servers::exec(f.connect(closed), "echo never", 10s); });
    EXPECT_EQ(e.rfind("SSH: Channel opening failure", 0), 0u) << e;
    EXPECT_NE(e.find("open failed"), std::string::npos) << e;
}

TEST(SshChannelPlaces, WhenNoFurtherConnectionCanBeOpenedTheIdleSftpChannelMakesRoomElseTheCommandFailsNamingTheLimit) {
    TH_REQUIRE_SSHD();
    OwnSshd one(1);
    servers::ConnectOptions opts;
    opts.channel_wait = 60s;  // what a command would wait for a place
    opts.extra_idle = 1s;
    SshFixture f(opts);
    const std::string user = env("THB_SSH_USER_NOSUDO");
    const std::string id = f.add(user, env("THB_SSH_PASSWORD"));
    one.serve(f, id);
    auto s = f.connect(id);
    auto mode = [&] { return servers::open_sftp(s)->stat("/").permissions.value_or(0) & 0777; };

    // The SFTP channel holds the connection's only session; a terminal and then a command each go
    // on a further connection, the command's going again once it has been idle a while.
    EXPECT_EQ(mode(), 0755u);
    const std::string term = servers::terminal_open(f.st(), *f.sv, id, 80, 24);
    EXPECT_EQ(servers::exec(s, "echo beside", 60s).stdout_text, "beside\n");
    EXPECT_EQ(s->extra_connections(), 2u);
    ASSERT_TRUE(wait_until([&] { return s->extra_connections() == 1; }));

    // No further connection is taken: the idle SFTP channel makes room, and opens again when needed.
    one.stop_listening();
    EXPECT_EQ(servers::exec(s, "echo instead", 60s).stdout_text, "instead\n");
    EXPECT_EQ(mode(), 0755u);

    // With the SFTP channel in use and the terminal holding the other connection's session, nothing
    // can make room: the command fails at once, with the reason.
    auto in_use = servers::open_sftp(s);
    EXPECT_EQ(error_of([&] { servers::exec(s, "echo never", 10s); }),
              "SSH: the server allows one session per connection (MaxSessions 1) and it is in use; another "
              "connection to it failed: Connection refused");
    servers::terminal_close(*f.sv, term);
}
