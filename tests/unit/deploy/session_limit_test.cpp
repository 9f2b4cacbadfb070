// A server that keeps fewer sessions on one connection than the page wants at once: one, or two with
// a terminal holding one of them. A listing keeps the SFTP channel open; commands after it, several
// at once, and a deploy through sudo (an SFTP upload and a root command for each file) still complete.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "../servers/ssh_env.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/local_users.hpp"
#include "deploy/services.hpp"
#include "projects/discovery.hpp"
#include "projects/store.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr int kFiles = 100;

struct LimitCase {
    int max_sessions;
    bool terminal;
};

}  // namespace

TEST(SessionLimit, ListingsCommandsAndASudoDeployCompleteOnAServerThatKeepsFewSessions) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the deploy target needs root";
    // A login user of the test's own, with sudo: the copies it leaves in the server's /tmp on their
    // way to root are nobody else's business.
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    for (const LimitCase c : {LimitCase{1, false}, LimitCase{2, true}}) {
        SCOPED_TRACE(fmt::format("MaxSessions {}{}", c.max_sessions, c.terminal ? " with a terminal open" : ""));
        OwnSshd sshd(c.max_sessions);
        servers::ConnectOptions opts;
        opts.channel_wait = 30s;  // a channel that never gets a place fails the test instead of hanging it
        SshFixture f(opts);
        Dispatcher d{f.fx.st};
        servers::register_commands(d.registry(), *f.sv);
        deploy::register_commands(d.registry(), *f.sv);
        const std::string id = f.add(login.name, pw, true, "password", "", true);
        sshd.serve(f, id);

        std::mutex mu;
        std::condition_variable cv;
        std::map<std::string, Json> ended;  // deploy id -> its closing event
        int sub = f.st().events.subscribe([&](const std::string& name, const Json& p, const std::optional<std::string>&) {
            if (name != "deploy-progress" || (p["phase"] != "done" && p["phase"] != "failed")) return;
            std::lock_guard lk(mu);
            ended[p["deployId"].get<std::string>()] = p;
            cv.notify_all();
        });

        if (c.terminal) {
            auto [ok, t] = d.call("terminal_open", {{"serverId", id}, {"cols", 80}, {"rows", 24}});
            ASSERT_TRUE(ok) << t.dump();
        }
        // The listing leaves the connection's SFTP channel open.
        auto [listed, entries] = d.call("remote_list", {{"id", id}, {"path", "/"}});
        ASSERT_TRUE(listed) << entries.dump();
        EXPECT_FALSE(entries.empty());

        auto [ran, out] = d.call("server_exec", {{"id", id}, {"command", "echo after"}, {"asRoot", false}});
        ASSERT_TRUE(ran) << out.dump();
        EXPECT_EQ(out["stdout"], "after\n");

        std::vector<std::pair<bool, Json>> four(4);
        std::vector<std::thread> calls;
        for (size_t i = 0; i < four.size(); ++i)
            calls.emplace_back([&, i] {
                four[i] = d.call("server_exec", {{"id", id}, {"command", fmt::format("echo {}", i)}, {"asRoot", i % 2 == 1}});
            });
        for (auto& t : calls) t.join();
        for (size_t i = 0; i < four.size(); ++i) {
            ASSERT_TRUE(four[i].first) << four[i].second.dump();
            EXPECT_EQ(four[i].second["stdout"], fmt::format("{}\n", i));
        }

        // Files into a folder of root's: each goes up over SFTP and is put in place by root.
        struct Remote {
            fs::path path = "/srv/thb-limit-" + new_uuid().substr(0, 12);
            ~Remote() {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remote;
        fs::create_directories(remote.path);
        TempDir local;
        for (int i = 0; i < kFiles; ++i) {
            fs::create_directories(local.path() / fmt::format("d{}", i % 5));
            std::ofstream(local.path() / fmt::format("d{}/f{}.txt", i % 5, i)) << "file " << i;
        }
        std::string project;
        {
            auto db = f.st().db.lock();
            projects::Project p = projects::insert_project(*db, {"limit", local.str(), {}, "unknown", {}, false});
            DeployConfig dc;
            dc.server_id = id;
            dc.remote_path = remote.path.string();
            p.deploy = dc;
            project = projects::update_project(*db, p).id;
        }
        auto [started, run] = d.call("deploy_run", {{"projectId", project}});
        ASSERT_TRUE(started) << run.dump();
        Json last;
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, 300s, [&] { return ended.count(run.get<std::string>()) > 0; }));
            last = ended[run.get<std::string>()];
        }
        EXPECT_EQ(last["phase"], "done") << last.dump();
        EXPECT_EQ(last["message"], fmt::format("{} uploaded, 0 deleted, 0 unchanged", kFiles));
        for (int i = 0; i < kFiles; i += 7)
            EXPECT_EQ(read_file(remote.path / fmt::format("d{}/f{}.txt", i % 5, i)), fmt::format("file {}", i));

        // The further connections the work took go with the server's disconnect.
        auto session = f.connect(id);
        EXPECT_GE(session->extra_connections(), 1u);
        EXPECT_TRUE(d.call("server_disconnect", {{"id", id}}).first);
        EXPECT_EQ(session->extra_connections(), 0u);
        f.st().events.unsubscribe(sub);
    }
}
