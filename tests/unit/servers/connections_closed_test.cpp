// What the user lets go of is let go of: after a disconnect, a save with another account and a delete,
// no connection of this program to the server stays, whatever its channels were used for, and a further
// connection opened for a server with few sessions goes once it falls idle. Counted where the
// connection lives: the test's own sshd's per-connection processes and this process's sockets to it.
#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>

#include <atomic>
#include <thread>

#include "remote_fixture.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// The processes the listener forked, one per connection it serves (zombies already count as gone).
int server_side(const OwnSshd& sshd) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == sshd.pid && state != 'Z') ++n;
    }
    ::closedir(d);
    return n;
}

// This process's TCP sockets to the sshd's port, in any state (one left half-closed counts too).
int client_side(const OwnSshd& sshd) {
    std::set<std::string> mine;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
    }
    int n = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            const auto colon = remote.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(remote.substr(colon + 1), nullptr, 16) == sshd.port && mine.count(inode)) ++n;
        }
    }
    return n;
}

struct Counts {
    int server, client;
    bool operator==(const Counts&) const = default;
};
Counts open_connections(const OwnSshd& sshd) { return {server_side(sshd), client_side(sshd)}; }
std::ostream& operator<<(std::ostream& o, const Counts& c) {
    return o << c.server << " on the server, " << c.client << " sockets here";
}

// Waits, generously, for the count to reach `want` on both sides.
::testing::AssertionResult reaches(const OwnSshd& sshd, int want) {
    Counts c{};
    if (wait_until([&] { return (c = open_connections(sshd)) == Counts{want, want}; }, 90s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still open: " << c << "; wanted " << want;
}

struct Case {
    const char* name;
    std::optional<int> max_sessions;  // none: OpenSSH's own limit
};
const Case kServers[] = {{"stock sshd", std::nullopt}, {"MaxSessions 1", 1}};

// Further connections close soon after they fall idle.
servers::ConnectOptions quick_idle() {
    servers::ConnectOptions o;
    o.extra_idle = 1s;
    return o;
}

// What the page does with a server: connects (the probe), lists a folder (the SFTP channel), runs a
// command beside it.
void use(SshCommands& c, const std::string& id) {
    c.ok("server_connect", {{"id", id}});
    EXPECT_TRUE(c.ok("remote_list", {{"id", id}, {"path", "/"}}).is_array());
    EXPECT_EQ(c.ok("server_exec", {{"id", id}, {"command", "echo hi"}, {"asRoot", false}})["stdout"], "hi\n");
}

}  // namespace

TEST(ServerConnectionsClosed, EachDisconnectClosesEveryConnectionAndIdleFurtherOnesGo) {
    TH_REQUIRE_SSHD();
    for (const auto& k : kServers) {
        SCOPED_TRACE(k.name);
        OwnSshd sshd(k.max_sessions);
        SshCommands c(quick_idle());
        const std::string id = c.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
        sshd.serve(c, id);
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE(cycle);
            use(c, id);
            // With one session a connection, the command went beside the SFTP channel on a further
            // connection, which goes once idle.
            if (k.max_sessions) {
                EXPECT_TRUE(reaches(sshd, 1));
            }
            c.ok("server_disconnect", {{"id", id}});
            ASSERT_TRUE(reaches(sshd, 0));
        }
        // The server was told why, not just left.
        const std::string log = sshd.log();
        EXPECT_NE(log.find("Received disconnect from 127.0.0.1"), std::string::npos) << log;
        EXPECT_NE(log.find(":11: bye"), std::string::npos);
        if (k.max_sessions) {
            int logins = 0;
            for (size_t at = 0; (at = log.find("Accepted password for", at)) != std::string::npos; ++at) ++logins;
            EXPECT_GE(logins, 6) << "no further connection was opened";
        }
    }
}

TEST(ServerConnectionsClosed, ASaveWithAnotherAccountAndADeleteLeaveNone) {
    TH_REQUIRE_SSHD();
    for (const auto& k : kServers) {
        SCOPED_TRACE(k.name);
        OwnSshd sshd(k.max_sessions);
        SshCommands c(quick_idle());
        const std::string id = c.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
        sshd.serve(c, id);
        use(c, id);
        ASSERT_GT(open_connections(sshd).server, 0);

        // The page sends the record back whole, with another login (whose password is the same).
        Json input = c.ok("servers_list")[0];
        ASSERT_EQ(input["id"], id);
        input["username"] = env("THB_SSH_USER_NOPASSWD");
        c.ok("server_save", {{"input", input}});
        EXPECT_TRUE(reaches(sshd, 0));

        use(c, id);
        EXPECT_EQ(c.ok("server_exec", {{"id", id}, {"command", "id -un"}, {"asRoot", false}})["stdout"],
                  env("THB_SSH_USER_NOPASSWD") + "\n");
        c.ok("server_delete", {{"id", id}});
        EXPECT_TRUE(reaches(sshd, 0));
    }
}

TEST(ServerConnectionsClosed, ADisconnectWhileACommandAndListingsRunEndsThemAndLeavesNone) {
    TH_REQUIRE_SSHD();
    for (const auto& k : kServers) {
        SCOPED_TRACE(k.name);
        OwnSshd sshd(k.max_sessions);
        SshCommands c(quick_idle());
        const std::string user = env("THB_SSH_USER_NOSUDO");
        const std::string id = c.add(user, env("THB_SSH_PASSWORD"));
        sshd.serve(c, id);
        c.ok("server_connect", {{"id", id}});

        RemoteGate gate(user);
        std::pair<bool, Json> command;
        std::thread runner([&] {
            command = c.call("server_exec", {{"id", id}, {"command", gate.command(0)}, {"asRoot", false}});
        });
        std::atomic<bool> stop{false};
        std::atomic<int> listings{0};
        std::thread lister([&] {
            while (!stop) {
                c.call("remote_list", {{"id", id}, {"path", "/"}});
                ++listings;
            }
        });
        ASSERT_TRUE(gate.started(1));
        ASSERT_TRUE(wait_until([&] { return listings > 0; }));
        c.ok("server_disconnect", {{"id", id}});
        // The command was cut short: it answers (without an exit status) or fails, and never as done.
        runner.join();
        if (command.first) {
            EXPECT_EQ(command.second["code"], nullptr) << command.second.dump();
        } else {
            EXPECT_EQ(command.second.get<std::string>().rfind("SSH: ", 0), 0u) << command.second.dump();
        }
        stop = true;
        lister.join();
        // A listing that began after the disconnect connected again: that one goes with the next.
        c.ok("server_disconnect", {{"id", id}});
        EXPECT_TRUE(reaches(sshd, 0));
        gate.open();
    }
}
