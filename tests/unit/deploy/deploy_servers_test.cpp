// Deploys and commands on servers as users have them, against the test sshd: a root login with
// thousands of folders, a `base64` on the PATH that is not the decoder, a PATH without one, login
// shells with a word limit (bsd-csh) or a status of their own (elvish), and a server whose tools are
// busybox's. Targets in a fresh /srv/thb-servers-<random> folder, removed at the end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "../servers/ssh_env.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/local_users.hpp"
#include "../support/login_shells.hpp"
#include "deploy/run.hpp"
#include "projects/discovery.hpp"
#include "projects/store.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void put_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Every file below `dir` but the program's temporaries, by its path relative to it, with its content.
std::map<std::string, std::string> tree_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && !servers::is_temp_beside_name(e.path().filename().string()))
            out[e.path().lexically_relative(dir).string()] = whole_file(e.path());
    return out;
}

// The deploys of a test, run as the page runs them, each awaited to its closing event.
struct ServerDeploys {
    SshFixture f;
    fs::path top = "/srv/thb-servers-" + new_uuid().substr(0, 12);
    // Deeper than a scan for projects looks: the thousands of index.html of a test here would fill the
    // scans of the other tests that share this server.
    fs::path base = top / "below/the/scans";
    deploy::DeployLimits limits;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> ended;  // deploy id → its last phase and message
    int sub = 0;

    ServerDeploys() {
        fs::create_directories(base);
        for (fs::path p = base; p != top.parent_path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
        sub = f.st().events.subscribe([this](const std::string& name, const Json& p, const std::optional<std::string>&) {
            if (name != "deploy-progress") return;
            const std::string phase = p["phase"].get<std::string>();
            if (phase != "done" && phase != "failed") return;
            std::lock_guard lk(mu);
            ended[p["deployId"].get<std::string>()] = phase + ": " + p["message"].get<std::string>();
            cv.notify_all();
        });
    }
    ~ServerDeploys() {
        f.st().events.unsubscribe(sub);
        std::error_code ec;
        fs::remove_all(top, ec);
    }

    // A folder on the server, owned by `owner` when one is named, else by root.
    fs::path remote(const std::string& name, const std::string& owner = "") {
        const fs::path p = base / name;
        fs::create_directories(p);
        if (!owner.empty()) sh("chown " + quote(owner) + ": " + quote(p.string()));
        return p;
    }

    // The project of the folder `local` (one a folder: a later call gives it new settings).
    std::string project(const std::string& server, const fs::path& local, const fs::path& target) {
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "SELECT id FROM projects WHERE path=?1");
        q.bind(1, local.string());
        projects::Project p = q.executeStep()
                                  ? projects::get_project(*db, q.getColumn(0).getString())
                                  : projects::insert_project(*db, {"site", local.string(), {}, "unknown", {}, false});
        p.deploy = DeployConfig{};
        p.deploy->server_id = server;
        p.deploy->remote_path = target.string();
        p.deploy->delete_extra = true;
        return projects::update_project(*db, p).id;
    }

    // "done: ..." or "failed: ...".
    std::string run(const std::string& project_id, const deploy::DeployLimits& lim) {
        const std::string id = deploy::start_deploy(f.st(), *f.sv, project_id, lim);
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 600s, [&] { return ended.count(id) > 0; }));
        return ended[id];
    }
    std::string run(const std::string& project_id) { return run(project_id, limits); }
};

#define TH_REQUIRE_ROOT_SSHD() \
    TH_REQUIRE_SSHD();          \
    if (::geteuid() != 0) GTEST_SKIP() << "the test's accounts and targets need root"

bool ended_done(const std::string& outcome) { return outcome.rfind("done: ", 0) == 0; }

}  // namespace

// A root login, which many servers give, makes a project's thousands of folders in a few commands of
// their real size: by the placer where the server has perl, by the shell for SFTP where it has none.
TEST(DeployServers, ARootLoginDeploysThousandsOfLeafFolders) {
    TH_REQUIRE_ROOT_SSHD();
    ServerDeploys d;
    const std::string server = d.f.add("root", std::nullopt, true, "key", env("THB_SSH_KEY_ED25519"));
    for (const auto& [folders, perl] : {std::pair{2000, true}, std::pair{4000, false}}) {
        SCOPED_TRACE(fmt::format("{} folders, {}", folders, perl ? "perl" : "SFTP"));
        FixtureTree local;
        for (int i = 0; i < folders; ++i)
            local.file(fmt::format("d{:04}-{}/index.html", i, std::string(12, 'x')), fmt::format("{}\n", i));
        const fs::path target = d.remote(fmt::format("root-{}", folders));
        deploy::DeployLimits lim = d.limits;
        lim.direct_perl = perl;
        const std::string outcome = d.run(d.project(server, local.path(), target), lim);
        EXPECT_TRUE(ended_done(outcome)) << outcome;
        EXPECT_EQ(tree_below(target), tree_below(local.path()));
    }
}

// A `base64` first on the login user's PATH that prints more than the decoded script (a notice line, a
// word with no line feed after it) never has what it prints run: commands and deploys fail, naming
// `base64`. A PATH without one fails the same way, with what the server said.
TEST(DeployServers, OnlyTheProgramsOwnScriptIsEverRun) {
    TH_REQUIRE_ROOT_SSHD();
    ServerDeploys d;
    const std::string pw = env("THB_SSH_PASSWORD");
    TempDir tools;
    fs::permissions(tools.path(), fs::perms(0755));
    // What a printed line would leave if it ran.
    const fs::path traces = tools / "traces";
    fs::create_directories(traces);
    fs::permissions(traces, fs::perms(0777));
    // A folder of every program of /usr/bin but base64.
    const fs::path without = tools / "no-base64";
    fs::create_directories(without);
    for (const auto& e : fs::directory_iterator("/usr/bin"))
        if (e.path().filename() != "base64") fs::create_symlink(e.path(), without / e.path().filename());
    struct Case {
        std::string name, path, wrapper;  // the PATH; the wrapper's body, in a folder first on it
        std::string said;                 // what the failure names besides base64
    };
    const std::vector<Case> cases = {
        {"a notice line", "", "echo 'touch " + (traces / "line").string() + "'", ""},
        {"a word without a line feed", "", "printf '%s' 'touch " + (traces / "word").string() + "; '", ""},
        {"no base64 on the PATH", without.string(), "", "base64: not found"},
    };
    FixtureTree local;
    local.file("index.html", "<h1>hi</h1>\n");
    local.file("css/site.css", "body {}\n");
    SshCommands c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LocalUser u(nullptr, pw, "/bin/bash");
        std::string path = k.path;
        if (!k.wrapper.empty()) {
            const fs::path wrap = tools / ("wrap-" + u.name);
            put_file(wrap / "base64", "#!/bin/sh\n" + k.wrapper + "\nexec /usr/bin/base64 \"$@\"\n");
            fs::permissions(wrap, fs::perms(0755));
            fs::permissions(wrap / "base64", fs::perms(0755));
            path = wrap.string() + ":$PATH";
        }
        write_as(u, ".bashrc", "export PATH=" + path + "\n", true);
        for (const bool through_sudo : {false, true}) {
            SCOPED_TRACE(through_sudo ? "through sudo" : "direct");
            const std::string server = d.f.add(u.name, pw, true, "password", "", through_sudo);
            const fs::path target = d.remote(u.name + (through_sudo ? "-sudo" : ""), through_sudo ? "" : u.name);
            const std::string outcome = d.run(d.project(server, local.path(), target));
            EXPECT_EQ(outcome.rfind("failed: ", 0), 0u) << outcome;
            EXPECT_NE(outcome.find("base64"), std::string::npos) << outcome;
            EXPECT_NE(outcome.find(k.said), std::string::npos) << outcome;
            EXPECT_FALSE(fs::exists(target / "index.html"));
        }
        const std::string server = c.add(u.name, pw);
        const std::string failure = c.err("server_exec", {{"id", server}, {"command", "echo hi"}, {"asRoot", false}});
        EXPECT_NE(failure.find("base64"), std::string::npos) << failure;
        EXPECT_NE(failure.find(k.said), std::string::npos) << failure;
    }
    EXPECT_TRUE(fs::is_empty(traces));
}

// Login shells whose habits would change the answer: bsd-csh refuses a word of about 8 KB (the
// program's scripts through sudo are longer), elvish reports 2 for any failure of its sh and adds
// its own words on standard error. ServerDeploys arrive whole on every route, and a command's status and
// error output are the command's own.
TEST(DeployServers, RareLoginShellsDeployWholeAndTellTheCommandsOwnStatus) {
    TH_REQUIRE_ROOT_SSHD();
    ServerDeploys d;
    const std::string pw = env("THB_SSH_PASSWORD");
    SshCommands c;
    int tried = 0;
    for (const std::string shell : {"/usr/bin/bsd-csh", "/usr/bin/elvish"}) {
        if (::access(shell.c_str(), X_OK) != 0) continue;
        ++tried;
        SCOPED_TRACE(shell);
        LocalUser u(nullptr, pw, shell);
        const std::string id = c.add(u.name, pw);
        for (const auto& [command, code, out] : {std::tuple{std::string("exit 3"), 3, std::string()},
                                                 std::tuple{std::string("echo out; exit 111"), 111, std::string("out\n")},
                                                 std::tuple{std::string("echo fine"), 0, std::string("fine\n")}}) {
            Json r = c.ok("server_exec", {{"id", id}, {"command", command}, {"asRoot", false}});
            EXPECT_EQ(r["code"], code) << command << ": " << r.dump();
            EXPECT_EQ(r["stdout"], out) << command;
        }
        auto s = c.connect(id);
        auto r = servers::exec(s, "echo err >&2; exit 1", 60s);
        EXPECT_EQ(r.stderr_text, "err\n");
        EXPECT_EQ(r.code, 1);

        const std::string server = d.f.add(u.name, pw, true, "password", "", true);
        for (const bool perl : {true, false}) {
            SCOPED_TRACE(perl ? "through sudo with perl" : "through sudo by the shell");
            FixtureTree local;
            for (int i = 0; i < 30; ++i) local.file(fmt::format("f/{:02}/it's \"{}\".txt", i % 7, i), "x\n");
            const fs::path target = d.remote(u.name + (perl ? "-perl" : "-sh"));
            deploy::DeployLimits lim = d.limits;
            lim.root_perl = perl;
            const std::string project = d.project(server, local.path(), target);
            for (int round = 0; round < 2; ++round) {
                const std::string outcome = d.run(project, lim);
                EXPECT_TRUE(ended_done(outcome)) << "round " << round << ": " << outcome;
                EXPECT_EQ(tree_below(target), tree_below(local.path())) << "round " << round;
                local.file("f/new/added.txt", "added\n");
                fs::remove(local / "f/00/it's \"0\".txt");
            }
        }
    }
    if (tried == 0) GTEST_SKIP() << "neither bsd-csh nor elvish is installed";
}

// A server whose every tool is busybox's (ash as /bin/sh, busybox's base64 and realpath, no perl):
// a first and a second deploy arrive whole over SFTP, and a link out of the target is still refused.
TEST(DeployServers, ABusyboxServerTakesFirstAndSecondDeploys) {
    TH_REQUIRE_ROOT_SSHD();
    const fs::path busybox = "/bin/busybox";
    if (::access(busybox.c_str(), X_OK) != 0) GTEST_SKIP() << "no busybox";
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser u(nullptr, pw, "/bin/sh");
    // The chroot: every folder on its path root's and closed to others, as sshd asks.
    struct Chroot {
        fs::path dir = "/srv/thb-busybox-" + new_uuid().substr(0, 12);
        ~Chroot() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } jail;
    for (const char* sub : {"bin", "dev", "etc", "tmp", "home"}) fs::create_directories(jail.dir / sub);
    fs::permissions(jail.dir, fs::perms(0755));
    fs::permissions(jail.dir / "tmp", fs::perms(01777));
    fs::copy_file(busybox, jail.dir / "bin/busybox");
    fs::permissions(jail.dir / "bin/busybox", fs::perms(0755));
    std::istringstream applets(sh(quote(busybox.string()) + " --list").out);
    for (std::string name; std::getline(applets, name);)
        if (!name.empty() && name != "busybox") fs::create_symlink("busybox", jail.dir / "bin" / name);
    for (const auto& [name, minor] : {std::pair{"null", 3}, std::pair{"zero", 5}, std::pair{"urandom", 9}}) {
        ASSERT_EQ(::mknod((jail.dir / "dev" / name).c_str(), S_IFCHR | 0666, makedev(1, minor)), 0) << name;
        ::chmod((jail.dir / "dev" / name).c_str(), 0666);
    }
    put_file(jail.dir / "etc/passwd", fmt::format("root:x:0:0::/:/bin/sh\n{}:x:{}:{}::/home/{}:/bin/sh\n", u.name, u.uid, u.gid, u.name));
    put_file(jail.dir / "etc/group", fmt::format("root:x:0:\n{}:x:{}:\n", u.name, u.gid));
    const fs::path home = jail.dir / "home" / u.name;
    fs::create_directories(home / "site");
    fs::create_directories(home / "elsewhere");
    sh("chown -R " + quote(u.name) + ": " + quote(home.string()));
    OwnSshd sshd(64, "Match User " + u.name + "\n  ChrootDirectory " + jail.dir.string() + "\n");

    ServerDeploys d;
    const std::string server = d.f.add(u.name, pw);
    sshd.serve(d.f, server);
    FixtureTree local;
    local.file("index.html", "<h1>first</h1>\n");
    local.file("css/site.css", "body {}\n");
    local.file("a/b/c/deep.txt", "deep\n");
    local.file("old.txt", "old\n");
    const std::string project = d.project(server, local.path(), "/home/" + u.name + "/site");
    for (int round = 0; round < 2; ++round) {
        const std::string outcome = d.run(project);
        EXPECT_TRUE(ended_done(outcome)) << "round " << round << ": " << outcome;
        EXPECT_EQ(tree_below(home / "site"), tree_below(local.path())) << "round " << round;
        local.file("index.html", "<h1>second</h1>\n");
        local.file("new/added.txt", "added\n");
        fs::remove(local / "old.txt");
    }
    // A folder of the target that is a link out of it.
    fs::create_symlink("/home/" + u.name + "/elsewhere", home / "site/more");
    sh("chown -h " + quote(u.name) + ": " + quote((home / "site/more").string()));
    local.file("more/more.txt", "more\n");
    const std::string outcome = d.run(project);
    EXPECT_NE(outcome.find("is a link that leads out of"), std::string::npos) << outcome;
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
    // A target that leads into the home through a link: deleting what the project lacks there would
    // empty the home, and busybox's realpath cannot tell where it leads.
    fs::create_symlink("/home/" + u.name, home / "to-home");
    sh("chown -h " + quote(u.name) + ": " + quote((home / "to-home").string()));
    std::ofstream(home / "keep.txt") << "kept\n";
    d.project(server, local.path(), "/home/" + u.name + "/to-home");
    const std::string refused = d.run(project);
    EXPECT_NE(refused.find("deleteExtra refused: "), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(home / "keep.txt"));
    EXPECT_TRUE(fs::exists(home / "site/index.html"));
}
