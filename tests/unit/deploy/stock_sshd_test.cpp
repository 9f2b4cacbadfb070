// A server with OpenSSH's own session limit (no MaxSessions line: ten a connection) serves what the
// page asks of one connection at once: a terminal open, three deploy plans and a services refresh.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../servers/standin_env.hpp"
#include "../support/fixture_tree.hpp"
#include "deploy/services.hpp"
#include "projects/store.hpp"
#include "servers/remote_services.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

const char* kUnits =
    "nginx.service loaded active running A high performance web server\n"
    "cron.service loaded active running Regular background program processing daemon\n";
const char* kUnitFiles = "nginx.service enabled enabled\ncron.service enabled enabled\n";
const char* kPs =
    "{\"Names\":\"db\",\"ID\":\"0a1b2c3d4e5f\",\"Image\":\"postgres:16\",\"State\":\"running\",\"Status\":\"Up 2 hours\"}\n"
    "{\"Names\":\"web\",\"ID\":\"9a8b7c6d5e4f\",\"Image\":\"nginx:latest\",\"State\":\"exited\",\"Status\":\"Exited (0)\"}\n";

}  // namespace

TEST(StockSshd, ATerminalThreePlansAndAServicesRefreshShareOneConnection) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the deploy target needs root";
    OwnSshd sshd(std::nullopt);
    StandinServer t("THB_SSH_USER_NOPASSWD");
    sshd.serve(t.f, t.id);
    t.state.write("systemd/units", kUnits);
    t.state.write("systemd/unit-files", kUnitFiles);
    t.state.write("docker/ps", kPs);
    Pm2Kill pm2{t.f.connect(t.id)};
    Dispatcher d{t.f.fx.st};
    servers::register_commands(d.registry(), *t.f.sv);
    deploy::register_commands(d.registry(), *t.f.sv);

    // A tree on the server that takes its hashing shares a moment, and the project's copy of it with
    // one file changed and one missing.
    struct Remote {
        fs::path path = "/srv/thb-stock-" + new_uuid().substr(0, 12);
        ~Remote() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remote;
    TempDir local;
    for (int i = 0; i < 400; ++i) {
        const std::string rel = fmt::format("d{}/f{}.txt", i % 20, i);
        write(remote.path / rel, fmt::format("content {}\n", i));
        write(local.path() / rel, fmt::format("content {}\n", i));
    }
    write(remote.path / "changed.txt", "old");
    write(local.path() / "changed.txt", "new");
    write(remote.path / "extra.txt", "extra");
    std::string project;
    {
        auto db = t.f.st().db.lock();
        projects::Project p = projects::insert_project(*db, {"stock", local.str(), {}, "unknown", {}, false});
        DeployConfig c;
        c.server_id = t.id;
        c.remote_path = remote.path.string();
        c.delete_extra = true;
        p.deploy = c;
        project = projects::update_project(*db, p).id;
    }

    auto [term_ok, term] = d.call("terminal_open", {{"serverId", t.id}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(term_ok) << term.dump();

    std::vector<std::pair<bool, Json>> plans(3);
    std::pair<bool, Json> services;
    std::vector<std::thread> calls;
    for (auto& p : plans) calls.emplace_back([&] { p = d.call("deploy_plan", {{"projectId", project}}); });
    calls.emplace_back([&] { services = d.call("remote_services", {{"id", t.id}}); });
    for (auto& c : calls) c.join();

    for (const auto& [ok, plan] : plans) {
        ASSERT_TRUE(ok) << plan.dump();
        EXPECT_EQ(plan["upload"], Json::array({"changed.txt"}));
        EXPECT_EQ(plan["delete"], Json::array({"extra.txt"}));
        EXPECT_EQ(plan["unchanged"], 400);
    }
    ASSERT_TRUE(services.first) << services.second.dump();
    EXPECT_EQ(services.second["systemd"], servers::parse_units(kUnits, kUnitFiles));
    EXPECT_EQ(services.second["docker"].size(), 2u);
    EXPECT_TRUE(services.second["dockerError"].is_null()) << services.second["dockerError"];

    EXPECT_TRUE(d.call("terminal_close", {{"termId", term}}).first);
}
