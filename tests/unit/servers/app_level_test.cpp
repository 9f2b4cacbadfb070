// The server commands inside the whole program's command set: the summaries see the session cache,
// and many long remote commands leave the rest of the commands answering.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../projects/project_env.hpp"
#include "remote_fixture.hpp"
#include "ssh_env.hpp"

using namespace th;
using namespace std::chrono_literals;

namespace {

// Saves a server for the test sshd through the commands and trusts its key; returns the id.
std::string save_test_server(th::testing::ProjectEnv& env) {
    Json in = {{"name", "rig"},
               {"host", test::env("THB_SSH_HOST")},
               {"port", std::stoi(test::env("THB_SSH_PORT"))},
               {"username", test::env("THB_SSH_USER_NOSUDO")},
               {"authType", "password"},
               {"password", test::env("THB_SSH_PASSWORD")}};
    std::string id = env.ok("server_save", {{"input", in}})["id"];
    env.ok("server_trust", {{"id", id}, {"fingerprint", test::host_fingerprint()}});
    return id;
}

}  // namespace

TEST(ServersInTheProgram, DroppedConnectionLeavesTheSummaries) {
    TH_REQUIRE_SSHD();
    th::testing::ProjectEnv env("srv-summary");
    std::string id = save_test_server(env);
    env.ok("server_connect", {{"id", id}});
    EXPECT_EQ(env.ok("servers_connected", Json::object()), Json::array({id}));
    EXPECT_EQ(env.ok("dashboard", Json::object())["connected"], Json::array({id}));
    EXPECT_EQ(env.ok("tray_summary", Json::object())["connected"], 1);

    // Whether this answers (no exit status) or fails (disconnected) depends on which reaches the
    // program first; either way the connection is gone.
    env.call("server_exec", {{"id", id}, {"command", "kill -9 $PPID"}, {"asRoot", false}});
    EXPECT_TRUE(test::wait_until([&] { return env.ok("servers_connected", Json::object()).empty(); }));
    EXPECT_EQ(env.ok("dashboard", Json::object())["connected"], Json::array());
    EXPECT_EQ(env.ok("tray_summary", Json::object())["connected"], 0);
    // The next command connects again.
    EXPECT_EQ(env.ok("server_exec", {{"id", id}, {"command", "echo hi"}, {"asRoot", false}})["stdout"], "hi\n");
    EXPECT_EQ(env.ok("tray_summary", Json::object())["connected"], 1);
    env.ok("server_delete", {{"id", id}});
    EXPECT_EQ(env.ok("servers_connected", Json::object()), Json::array());
}

TEST(ServersInTheProgram, TwentyLongCommandsLeaveOtherCommandsAnswering) {
    TH_REQUIRE_SSHD();
    th::testing::ProjectEnv env("srv-long");
    std::string id = save_test_server(env);
    env.ok("server_connect", {{"id", id}});
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    const int runs = 20;
    test::RemoteGate gate(test::env("THB_SSH_USER_NOSUDO"));
    for (int i = 0; i < runs; ++i)
        ASSERT_TRUE(env.d->invoke(
            "server_exec", {{"id", id}, {"command", gate.command(i)}, {"asRoot", false}}, [&](bool ok, Json v) {
                EXPECT_TRUE(ok) << v.dump();
                std::lock_guard lk(mu);
                ++answered;
                cv.notify_all();
            }));
    // Quick and task commands answer while as many run as the connection has places and the others
    // wait for theirs.
    EXPECT_TRUE(gate.started(servers::kChannelCeiling));
    EXPECT_TRUE(env.call("settings_all", Json::object()).first);
    EXPECT_EQ(env.ok("servers_connected", Json::object()), Json::array({id}));
    EXPECT_EQ(env.ok("servers_list", Json::object()).size(), 1u);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(answered, 0);
    }
    gate.open();
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 120s, [&] { return answered == runs; }));
    lk.unlock();
    EXPECT_EQ(env.ok("server_exec", {{"id", id}, {"command", "echo quick"}, {"asRoot", false}})["stdout"], "quick\n");
    env.ok("server_delete", {{"id", id}});
}
