// The linking commands against the test sshd: a real scan that pins a project by its git remote, the
// one-project detection, and the project's services with their managed rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "../servers/remote_fixture.hpp"
#include "../servers/standin_env.hpp"
#include "../support/fixture_tree.hpp"
#include "core/state.hpp"
#include "deploy/services.hpp"

using namespace th;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

struct LinkRig {
    test::StandinServer t{"THB_SSH_USER_NOPASSWD"};
    deploy::LinkHintCache cache;
    Dispatcher d{t.f.fx.st};
    test::RemoteDir remote;
    test::TempDir local;
    std::string tag = remote.path.filename().string();

    LinkRig() { deploy::register_link_commands(d.registry(), *t.f.sv, cache); }
    AppState& st() { return t.f.st(); }

    std::string add_project(const std::string& id, const std::string& name, const fs::path& folder) {
        auto db = st().db.lock();
        SQLite::Statement q(*db, "INSERT INTO projects (id,name,path,created_at,updated_at) VALUES (?1,?2,?3,'x','x')");
        q.bind(1, id);
        q.bind(2, name);
        q.bind(3, folder.string());
        q.exec();
        return id;
    }
    projects::Project project(const std::string& id) {
        auto db = st().db.lock();
        return projects::get_project(*db, id);
    }
    int count(const std::string& sql) {
        auto db = st().db.lock();
        return db->execAndGet(sql).getInt();
    }
    std::pair<bool, Json> call(const std::string& name, Json args) { return d.call(name, std::move(args)); }
};

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(LinkCommands, UnpinnedProjectIsRefusedBeforeConnecting) {
    test::StateFixture fx;
    servers::SessionCache sessions;
    deploy::LinkHintCache cache;
    Dispatcher d{fx.st};
    deploy::register_link_commands(d.registry(), sessions, cache);
    {
        auto db = fx.st->db.lock();
        db->exec("INSERT INTO projects (id,name,path,created_at,updated_at) VALUES ('p1','a','/nowhere','x','x')");
    }
    for (const char* cmd : {"project_detect_remote", "project_services"}) {
        auto [ok, v] = d.call(cmd, {{"projectId", "p1"}});
        EXPECT_FALSE(ok);
        EXPECT_EQ(v, "NOT_PINNED") << cmd;
        auto [ok2, v2] = d.call(cmd, {{"projectId", "nope"}});
        EXPECT_EQ(v2, "project not found") << cmd;
    }
}

TEST(LinkCommands, ScanPinsByGitRemoteAndFindsServices) {
    TH_REQUIRE_SSHD();
    LinkRig r;
    const std::string url = fmt::format("git@code.example:acme/{}.git", r.tag);
    // On the server: a project folder with its git remote, a unit file that runs it.
    r.remote.file("shop/package.json", "{\n  \"name\": \"thb-shop\"\n}\n");
    r.remote.file("shop/.git/config", fmt::format("[remote \"origin\"]\n\turl = https://code.example/acme/{}\n", r.tag));
    const std::string root = r.remote / "shop";
    const fs::path unit = "/etc/systemd/system/thb-test-" + r.tag + ".service";
    write(unit, "[Service]\nExecStart=/usr/bin/node " + root + "/server.js\n");
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove(p); }
    } cleanup{unit};
    r.t.state.write("systemd/units", "");
    r.t.state.write("systemd/state-thb-test-" + r.tag + ".service", "active enabled");
    // Locally: the same remote, another folder name.
    // Names of this test alone: other folders under the shared /srv must not match by name.
    const std::string name = "P" + r.tag;
    write(r.local / ("w" + r.tag) / ".git/config", "[remote \"origin\"]\n\turl = " + url + "\n");
    r.add_project("p1", name, r.local / ("w" + r.tag));
    auto session = r.t.f.connect(r.t.id);
    test::Pm2Kill kill{session};

    auto [ok, found] = r.call("server_detect_projects", {{"id", r.t.id}});
    ASSERT_TRUE(ok) << found.dump();
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0].dump(),
              Json({{"projectId", "p1"}, {"projectName", name}, {"remotePath", root}, {"score", 100}, {"reason", "git"},
                    {"status", "applied"}, {"alternatives", Json::array()}, {"pinnedServerId", r.t.id},
                    {"services", Json::array()}, {"extra", Json::array()}})
                  .dump());
    auto p = r.project("p1");
    EXPECT_EQ(p.server_id, r.t.id);
    EXPECT_EQ(p.remote_path, root);
    EXPECT_EQ(r.count(fmt::format("SELECT count(*) FROM activity WHERE category='projects' AND message='[test {}] "
                                  "detected 1 project path(s)' AND details='{} → {}'",
                                  r.t.user, name, root)),
              1);

    // Pinned now: the stored folder is confirmed and its services are found and linked.
    auto [ok2, svc] = r.call("project_services", {{"projectId", "p1"}});
    ASSERT_TRUE(ok2) << svc.dump();
    Strings keys;
    for (auto& [k, v] : svc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"detected", "extra", "managed", "match", "remotePath", "roots", "serverId"}));
    EXPECT_EQ(svc["match"]["status"], "confirmed");
    EXPECT_EQ(svc["remotePath"], root);
    EXPECT_EQ(svc["roots"], Json::array({root}));
    const Json* u = nullptr;
    for (const auto& x : svc["detected"])
        if (x["target"] == "thb-test-" + r.tag + ".service") u = &x;
    ASSERT_TRUE(u) << svc.dump();
    EXPECT_EQ((*u)["status"], "active");
    ASSERT_TRUE((*u)["managedId"].is_string());
    ASSERT_EQ(svc["managed"].size(), 1u);
    EXPECT_EQ(svc["managed"][0]["name"], "thb-test-" + r.tag);
    EXPECT_EQ(svc["managed"][0]["projectId"], "p1");

    auto [ok3, again] = r.call("project_services", {{"projectId", "p1"}});
    ASSERT_TRUE(ok3);
    EXPECT_EQ(r.count("SELECT count(*) FROM services"), 1);
    EXPECT_EQ(again["managed"], svc["managed"]);
    // A scan that only confirms the pin writes no activity row, nor does the services listing.
    auto [ok4, confirmed] = r.call("server_detect_projects", {{"id", r.t.id}});
    ASSERT_TRUE(ok4) << confirmed.dump();
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0]["status"], "confirmed");
    EXPECT_EQ(r.count("SELECT count(*) FROM activity WHERE category='projects'"), 1);

    // Pinned to a folder that is not there (its name quoted on the way): the found one is suggested.
    {
        auto db = r.st().db.lock();
        projects::pin_project(*db, "p1", r.t.id, root + "-it's gone");
    }
    auto [ok5, moved] = r.call("project_detect_remote", {{"projectId", "p1"}});
    ASSERT_TRUE(ok5) << moved.dump();
    EXPECT_EQ(moved["status"], "suggested");
    EXPECT_EQ(moved["remotePath"], root);

    // A scan of the server looks at every pinned folder: the one there is confirmed, the gone one not.
    r.add_project("p2", "Q" + r.tag, r.local / "q");
    {
        auto db = r.st().db.lock();
        projects::pin_project(*db, "p1", r.t.id, root + "-it's gone");
        projects::pin_project(*db, "p2", r.t.id, root);
    }
    auto [ok6, both] = r.call("server_detect_projects", {{"id", r.t.id}});
    ASSERT_TRUE(ok6) << both.dump();
    std::map<std::string, std::string> status;
    for (const auto& m : both) status[m["projectId"]] = m["status"];
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"p1", "suggested"}, {"p2", "confirmed"}})) << both.dump();
}

TEST(LinkCommands, ScanStaysWithinItsRoots) {
    TH_REQUIRE_SSHD();
    LinkRig r;
    r.remote.file("site/index.html", "<p>x</p>");
    r.remote.file("site/node_modules/dep/package.json", "{}");
    r.add_project("p1", "Other", r.local.path());
    auto session = r.t.f.connect(r.t.id);
    test::Pm2Kill kill{session};
    auto scan = deploy::scan_remote_projects(r.st(), r.cache, session, {r.project("p1")});
    bool mine = false;
    for (const auto& c : scan.candidates) {
        bool inside = false;
        for (const char* root : {"/var/www", "/srv", "/opt", "/home", "/root", "/usr/share/nginx", "/usr/local/apps",
                                 "/app", "/apps"})
            inside = inside || deploy::path_within(c.dir, root);
        EXPECT_TRUE(inside) << c.dir;
        EXPECT_EQ(c.dir.find("node_modules"), std::string::npos) << c.dir;
        mine = mine || c.dir == r.remote / "site";
    }
    EXPECT_TRUE(mine);
    ASSERT_EQ(scan.evidence.size(), 1u);
}

// pm2 starts a daemon for whoever asks it anything: a scan of a server where nobody runs pm2 leaves
// none behind. (Root's daemon is shared by everything on this machine; the login user's is not.) Both
// cases work in the login user's pm2 home, so they run one after the other in one test.
TEST(LinkCommands, ScanStartsNoPm2Daemon) {
    TH_REQUIRE_SSHD();
    test::SshFixture f;
    deploy::LinkHintCache cache;
    const std::string user = test::env("THB_SSH_USER_KEY");
    const std::string id = f.add(user, std::nullopt, true, "key", test::env("THB_SSH_KEY_ED25519"), true);
    auto session = f.connect(id);
    const std::string daemon = R"(test -S "${PM2_HOME:-$HOME/.pm2}/rpc.sock")";
    ASSERT_NE(servers::exec(session, daemon, 30s).code, 0) << "a pm2 daemon runs already";
    EXPECT_TRUE(deploy::scan_remote_projects(f.st(), cache, session, {}).evidence.empty());
    EXPECT_NE(servers::exec(session, daemon, 30s).code, 0);

    // A daemon that died leaves its socket behind: asking pm2 then would start a new one (and wait for
    // a node start) to list nothing. The scan sees from the daemon's pid file that none runs.
    const struct passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    const fs::path home = fs::path(pw->pw_dir) / ".pm2";
    ASSERT_FALSE(fs::exists(home)) << "the login user has a pm2 home already";
    pid_t gone = 0;
    auto pid_now = [&] {
        std::ifstream in(home / "pm2.pid");
        std::string pid;
        in >> pid;
        return pid;
    };
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        if (pid_now() != std::to_string(gone)) test::Pm2Kill{session};
        std::error_code ec;
        fs::remove_all(home, ec);
    }};
    fs::create_directories(home);
    // The socket file stays when its listener is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (home / "rpc.sock").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // The pid of a process that has ended.
    gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    std::ofstream(home / "pm2.pid") << gone;
    for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);

    auto scan = deploy::scan_remote_projects(f.st(), cache, session, {});
    EXPECT_TRUE(scan.evidence.empty());
    EXPECT_EQ(pid_now(), std::to_string(gone)) << "a pm2 daemon was started";
}

// Folder, unit, container and process names are the server's to choose: whatever they hold (shell
// text, a line feed, a leading "-"), the scan, the service detection and the actions and logs the page
// then asks for run no command of theirs, here or on the server.
TEST(LinkCommands, NamesTheServerReturnsChangeNoCommand) {
    TH_REQUIRE_SSHD();
    LinkRig r;
    servers::register_commands(r.d.registry(), *r.t.f.sv);
    // Without a "/" the marker is made in the folder the injected command runs in, whichever it is.
    const std::string mark = "thbmark" + r.tag;
    const std::string root = r.remote / "app";
    const Strings names = {"$(touch " + mark + ")", "x;touch " + mark + ";y", "`touch " + mark + "`",
                           "-H" + r.tag, "a\ntouch " + mark};
    r.remote.file("app/server.js", "setInterval(() => {}, 100000);\n", 0644, r.t.user);
    for (const auto& n : names) r.remote.file("app/" + n + "/package.json", "{\"name\": \"" + mark + "\"}\n");

    struct Cleanup {
        std::vector<fs::path> files;
        ~Cleanup() {
            std::error_code ec;
            for (const auto& f : files) fs::remove(f, ec);
        }
    } cleanup;
    for (const auto& n : names) {
        const std::string unit = (n[0] == '-' ? n : "thb-test-" + r.tag + "-" + n) + ".service";
        cleanup.files.push_back(fs::path("/etc/systemd/system") / unit);
        write(cleanup.files.back(), "[Service]\nExecStart=/usr/bin/node " + root + "/server.js\n");
    }
    r.t.state.write("systemd/units", "");
    r.t.state.write("systemd/unit-files", "-H" + r.tag + ".service enabled\nx;touch " + mark + ".service enabled\n");
    std::string containers;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].find('\n') == std::string::npos)
            containers += fmt::format("c0ffee{}|{}|running|img:1||{}/data{};|\n", i, names[i], root, i);
    r.t.state.write("docker/containers", containers);

    auto session = r.t.f.connect(r.t.id);
    test::Pm2Kill kill{session};
    auto started = servers::exec(session,
                                 fmt::format("cd {} && pm2 start server.js --name {} 2>&1", servers::shell_quote(root),
                                             servers::shell_quote(names[0])),
                                 60s);
    ASSERT_EQ(started.code, 0) << started.stdout_text;

    r.add_project("p1", "app", r.local.path());
    {
        auto db = r.st().db.lock();
        projects::pin_project(*db, "p1", r.t.id, root);
    }
    auto [scanned, found] = r.call("server_detect_projects", {{"id", r.t.id}});
    EXPECT_TRUE(scanned) << found.dump();
    auto [listed, svc] = r.call("project_services", {{"projectId", "p1"}});
    ASSERT_TRUE(listed) << svc.dump();

    // What the page does with each finding: its status, an action, its logs.
    int hostile = 0;
    for (const auto& x : svc["detected"]) {
        const std::string kind = x["kind"], target = x["target"];
        if (kind != "systemd" && kind != "docker" && kind != "pm2") continue;
        const bool bad = target.find(mark) != std::string::npos || target[0] == '-';
        hostile += bad;
        for (const char* action : {"status", "restart"}) {
            auto [ok, out] = r.call("service_action",
                                    {{"id", r.t.id}, {"kind", kind}, {"action", action}, {"target", target}});
            if (bad) {
                EXPECT_EQ(out, "invalid service name: " + target) << kind;
            }
        }
        const std::string source = kind == "systemd" ? "journal" : kind;
        auto [ok, out] = r.call("remote_logs",
                                {{"id", r.t.id}, {"query", {{"source", source}, {"target", target}, {"lines", 10}}}});
        if (bad) {
            EXPECT_FALSE(ok) << out.dump();
        }
    }
    EXPECT_GE(hostile, 3) << svc.dump();
    for (const auto& m : svc["managed"]) {
        const std::string target = m["target"];
        EXPECT_TRUE(target.find(mark) == std::string::npos && target[0] != '-') << target;
    }

    const fs::path home = fs::path("/home") / r.t.user;
    for (const fs::path& where : {home, fs::path("/root"), fs::current_path(), fs::path("/"), fs::path("/tmp"),
                                  fs::path(root), r.remote.path})
        EXPECT_FALSE(fs::exists(where / mark)) << where;
    // Unit names and container ids reach systemctl and docker only after "--".
    int checked = 0;
    for (const auto& c : r.t.state.calls()) {
        if (c.program == "systemctl" && !c.args.empty() && (c.args[0] == "is-active" || c.args[0] == "is-enabled")) {
            ASSERT_EQ(c.args.size(), 3u);
            EXPECT_EQ(c.args[1], "--") << c.args[2];
            ++checked;
        }
        if (c.program == "docker" && c.args.size() > 3 && c.args[0] == "inspect" && c.args[1] == "--format") {
            EXPECT_EQ(c.args[3], "--");
            ++checked;
        }
    }
    EXPECT_GE(checked, 5);
}

// A scan is one command on the server, on each way to root (sudo without a password, sudo with one,
// a root login): the hinted paths go with it once the project folders' walks are cached, and follow
// in a look of their own before. What only root can read is found and identified, the login user's
// pm2 processes are listed, and a folder whose name holds the lines that part the command's output
// cuts none of it short.
TEST(LinkCommands, ScanIsOneCommandOnEachWayToRoot) {
    TH_REQUIRE_SSHD();
    test::RemoteDir remote;
    const std::string tag = remote.path.filename().string().substr(7);
    const std::string shop = remote / "closed/shop";
    remote.file("closed/shop/package.json", "{\"name\": \"thb-closed\"}\n");
    ASSERT_EQ(::chmod((remote / "closed").c_str(), 0700), 0);
    remote.file("odd\n##LOGIN\n[]\n##FOUND\n##IDENTIFY/index.html", "x");
    test::TempDir local;
    write(local / "deploy.sh", "cd " + shop + " && npm ci\n");
    const std::string app = "thbapp" + tag;
    // The commands the sshd started for this process's connections: the other tests of the run use
    // the same sshd and the same login users, so its log is told apart by the client's port.
    auto sshd_commands = [] {
        std::set<std::string> sockets, ports;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string t = fs::read_symlink(e.path(), ec).string();
            if (!ec && t.starts_with("socket:[")) sockets.insert(t.substr(8, t.size() - 9));
        }
        const int sshd_port = std::stoi(test::env("THB_SSH_PORT"));
        for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream cols(line);
                std::string sl, local, peer, state, queues, timer, retr, uid, timeout, inode;
                cols >> sl >> local >> peer >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
                if (!sockets.count(inode) || std::stoi(peer.substr(peer.rfind(':') + 1), nullptr, 16) != sshd_port)
                    continue;
                ports.insert(std::to_string(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16)));
            }
        }
        std::ifstream in(test::env("THB_SSHD_LOG"));
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("Starting session: command") == std::string::npos) continue;
            const auto at = line.find(" port ");
            n += at != std::string::npos && ports.count(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
        }
        return n;
    };

    const std::string pw = test::env("THB_SSH_PASSWORD");
    struct Way {
        const char* what;
        std::string user;
        std::optional<std::string> sudo;
    };
    for (const Way& way : {Way{"sudo without a password", test::env("THB_SSH_USER_NOPASSWD"), std::nullopt},
                           Way{"sudo with a password", test::env("THB_SSH_USER_SUDO"), pw}, Way{"root", "root", {}}}) {
        SCOPED_TRACE(way.what);
        test::StandinState standins(way.user);
        test::SshFixture f;
        const bool root = way.user == "root";
        const std::string id = root ? f.add("root", std::nullopt, true, "key", test::env("THB_SSH_KEY_ED25519"), true)
                                    : f.add(way.user, pw, true, "password", "", true, std::nullopt, way.sudo);
        deploy::LinkHintCache cache;
        projects::Project p;
        p.id = "p1";
        p.name = app;
        p.path = local.path().string();
        auto session = f.connect(id);
        // Root's pm2, which this machine may run for others, can name folders the find did not reach:
        // their identification is one more look.
        const bool root_pm2 =
            servers::exec_as_root(session, R"(p=$(cat "${PM2_HOME:-$HOME/.pm2}/pm2.pid" 2>/dev/null) && kill -0 "$p")", 30s)
                .code == 0;
        std::optional<test::Pm2Kill> kill;
        if (way.sudo) {
            // The login user's pm2 runs a process of the project's name.
            kill.emplace(session);
            remote.file("run/server.js", "setInterval(() => {}, 100000);\n");
            auto started = servers::exec(session,
                                         fmt::format("cd {} && pm2 start server.js --name {} 2>&1",
                                                     servers::shell_quote(remote / "run"), app),
                                         60s);
            ASSERT_EQ(started.code, 0) << started.stdout_text;
        }
        for (int round : {0, 1}) {
            const int before = sshd_commands();
            auto scan = deploy::scan_remote_projects(f.st(), cache, session, {p});
            const int want = round == 0 ? 2 : 1;
            if (root_pm2)
                EXPECT_LE(sshd_commands() - before, want + 1) << "round " << round;
            else
                EXPECT_EQ(sshd_commands() - before, want) << "round " << round;
            const deploy::RemoteCandidate* found = nullptr;
            for (const auto& c : scan.candidates)
                if (c.dir == shop) found = &c;
            ASSERT_TRUE(found) << "round " << round;
            EXPECT_EQ(found->names, Strings{"thb-closed"});
            ASSERT_EQ(scan.evidence.size(), 1u);
            const auto& ev = scan.evidence[0];
            EXPECT_TRUE(std::any_of(ev.roots.begin(), ev.roots.end(),
                                    [&](const deploy::EvidenceRoot& r) { return r.path == remote.path.string(); }));
            EXPECT_EQ(std::count(ev.processes.begin(), ev.processes.end(), app), way.sudo ? 1 : 0);
        }
    }
}
