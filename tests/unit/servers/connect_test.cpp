// Connections against the test sshd: host-key pinning, authentication, the session cache, dropped and
// silent connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "servers/exec.hpp"
#include "ssh_env.hpp"
#include "../support/waits.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

TEST(SshConnect, UnknownHostKeyThenTrustThenAuthentication) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    std::string user = env("THB_SSH_USER_NOSUDO");
    std::string id = f.add(user, std::nullopt, /*trusted=*/false);
    // An untrusted host reports its key before anything about the password.
    EXPECT_EQ(error_of([&] { f.connect(id); }), "HOSTKEY_UNKNOWN::" + host_fingerprint());
    EXPECT_EQ(host_fingerprint().size(), 7u + 43u);
    {
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "UPDATE servers SET host_fingerprint=?2 WHERE id=?1");
        q.bind(1, id);
        q.bind(2, host_fingerprint());
        q.exec();
    }
    EXPECT_EQ(error_of([&] { f.connect(id); }), "SSH: NO_PASSWORD");
    f.sv->credentials().set_secret(servers::secret_account(id, "password"), "wrong");
    EXPECT_EQ(error_of([&] { f.connect(id); }), "SSH: AUTH_FAILED");
    EXPECT_TRUE(f.sv->connected_server_ids().empty());
    f.sv->credentials().set_secret(servers::secret_account(id, "password"), env("THB_SSH_PASSWORD"));
    auto s = f.connect(id);
    EXPECT_EQ(servers::exec(s, "id -un", 60s).stdout_text, user + "\n");

    // The cached connection is reused: no new TCP connection.
    uint64_t opened = servers::SshSession::connections_opened();
    EXPECT_EQ(f.connect(id), s);
    EXPECT_EQ(servers::SshSession::connections_opened(), opened);
    EXPECT_EQ(f.sv->connected_server_ids(), std::vector<std::string>{id});
    // With password login and no sudo secret, sudo is fed the login password.
    EXPECT_EQ(s->sudo_password, env("THB_SSH_PASSWORD"));

    f.sv->disconnect_server(id);
    EXPECT_TRUE(s->is_closed());
    EXPECT_TRUE(f.sv->connected_server_ids().empty());
    f.sv->disconnect_server(id);  // again: nothing to do, no failure
    EXPECT_NE(f.connect(id), s);
    EXPECT_EQ(servers::SshSession::connections_opened(), opened + 1);
}

TEST(SshConnect, ChangedHostKeyIsRefusedBeforeAuthentication) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    // A user name of its own, to find this attempt in the server's log.
    std::string user = "thbmm" + new_uuid().substr(0, 8);
    std::string id = f.add(user, "pw", /*trusted=*/false);
    std::string other = keygen_fingerprint(env("THB_SSH_DIR") + "/host_ecdsa.pub");
    {
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "UPDATE servers SET host_fingerprint=?2 WHERE id=?1");
        q.bind(1, id);
        q.bind(2, other);
        q.exec();
    }
    EXPECT_EQ(error_of([&] { f.connect(id); }), "HOSTKEY_MISMATCH::" + host_fingerprint());
    std::this_thread::sleep_for(200ms);  // let sshd write its log lines
    std::ifstream log(env("THB_SSHD_LOG"));
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(text.find("userauth-request for user " + user), std::string::npos);
}

TEST(SshConnect, ErrorsBeforeTheHostKey) {
    TH_REQUIRE_SSHD();
    // A listener that accepts and never speaks: the connect deadline ends the attempt.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    servers::ConnectOptions opts;
    opts.connect_timeout = 1s;
    SshFixture f(opts);
    std::string id = f.add("nobody", "pw");
    auto set_host = [&](const std::string& host, int port) {
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "UPDATE servers SET host=?2, port=?3 WHERE id=?1");
        q.bind(1, id);
        q.bind(2, host);
        q.bind(3, port);
        q.exec();
    };
    set_host("127.0.0.1", ntohs(a.sin_port));
    EXPECT_EQ(error_of([&] { f.connect(id); }), "SSH: connection timed out");
    close(fd);
    // Nothing listens there any more.
    std::string refused = error_of([&] { f.connect(id); });
    EXPECT_EQ(refused, "SSH: Connection refused");
    set_host("no-such-host.invalid", 22);
    EXPECT_EQ(error_of([&] { f.connect(id); }), "SSH: could not resolve to any address");
    EXPECT_EQ(error_of([&] { f.connect("missing"); }), "server not found");
    EXPECT_TRUE(f.sv->connected_server_ids().empty());
}

TEST(SshConnect, DroppedConnectionLeavesTheListAndReconnects) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    auto s = f.connect(id);
    // The server side of the connection dies: the command's stream ends without an exit status. The
    // pause lets the server's reply to the start of the command leave first; without it the start
    // itself can fail as disconnected.
    servers::CmdOutput out = servers::exec(s, "sleep 0.5; kill -9 $PPID", 10s);
    EXPECT_EQ(out.code, std::nullopt);
    EXPECT_TRUE(wait_until([&] { return s->is_closed(); }));
    EXPECT_TRUE(f.sv->connected_server_ids().empty());
    EXPECT_EQ(error_of([&] { servers::exec(s, "true", 5s); }), "SSH: connection closed");
    auto again = f.connect(id);
    EXPECT_NE(again, s);
    EXPECT_EQ(servers::exec(again, "echo back", 60s).stdout_text, "back\n");
}

TEST(SshConnect, SilentServerIsClosedByKeepalives) {
    TH_REQUIRE_SSHD();
    servers::ConnectOptions opts;
    opts.keepalive_interval = 500ms;
    SshFixture f(opts);
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    auto s = f.connect(id);
    // The process that serves this connection on the server.
    pid_t pid = std::stoi(servers::exec(s, "echo $PPID", 60s).stdout_text);
    // Answered keepalives keep an idle connection open past five intervals.
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(s->is_closed());
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    auto stopped = std::chrono::steady_clock::now();
    for (int i = 0; i < 200 && !s->is_closed(); ++i) std::this_thread::sleep_for(50ms);
    auto took = std::chrono::steady_clock::now() - stopped;
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
    EXPECT_TRUE(s->is_closed());
    // Five silent intervals counted from the last answer, which came up to one interval (and a busy
    // machine's delay in sending the next keepalive) before the stop: not before the third has passed.
    EXPECT_GE(took, 1500ms);
    EXPECT_TRUE(f.sv->connected_server_ids().empty());
}
