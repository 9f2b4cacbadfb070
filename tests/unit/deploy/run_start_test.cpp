// A deploy run's start against the test sshd: the files' route and that route's placer go out in one
// command beside the plan, which also sweeps; the login user's own placer never gets the sudo
// password, and the placer started ahead of the plan ends with the run however the run ends. Every
// login user here is the test's own, made and removed by it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../servers/ssh_env.hpp"
#include "../support/local_users.hpp"
#include "../support/login_shells.hpp"
#include "deploy/services.hpp"
#include "projects/discovery.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Its own names: the unit tests build in groups of files.
namespace run_start {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether any process (the login user's or root's) still names a path below `base`: the placer and
// the sudo or shell that started it carry the remote root in their arguments. Waits a minute at most
// for them to end.
bool nothing_runs_below(const fs::path& base) {
    auto any = [&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string pid = e.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            const std::string cmdline(std::istreambuf_iterator<char>(in), {});
            if (cmdline.find(base.string()) != std::string::npos) return true;
        }
        return false;
    };
    return wait_until([&] { return !any(); });
}

struct Site {
    SshFixture f;
    fs::path base = "/srv/thb-start-" + new_uuid().substr(0, 12);
    TempDir local;

    Site() {
        fs::create_directories(base);
        fs::permissions(base, fs::perms(0755));
        for (int i = 0; i < 30; ++i) put(fmt::format("d{}/f{:02}.txt", i % 3, i), fmt::format("file {}\n", i));
    }
    ~Site() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    void put(const std::string& rel, const std::string& content) {
        fs::create_directories((local / rel).parent_path());
        std::ofstream(local / rel, std::ios::binary) << content;
    }
    // A folder on the server: the login user's own, or root's.
    fs::path remote(const std::string& name, const LocalUser* owner) {
        fs::path p = base / name;
        fs::create_directories(p);
        if (owner) {
            EXPECT_EQ(::chown(p.c_str(), owner->uid, owner->gid), 0);
        }
        return p;
    }
    std::string project(const std::string& server, const fs::path& target, bool delete_extra = false) {
        DeployConfig c;
        c.server_id = server;
        c.remote_path = target.string();
        c.delete_extra = delete_extra;
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "SELECT id FROM projects WHERE path=?1");
        q.bind(1, local.str());
        projects::Project p = q.executeStep() ? projects::get_project(*db, q.getColumn(0).getString())
                                              : projects::insert_project(*db, {"demo", local.str(), {}, "unknown", {}, false});
        p.deploy = c;
        return projects::update_project(*db, p).id;
    }
    // The run's summary, or its failure's text.
    std::string run(const std::string& project) {
        try {
            auto p = deploy::run_deploy(f.st(), *f.sv, project, new_uuid(), false);
            return fmt::format("{} uploaded, {} unchanged", p.upload.size(), p.unchanged);
        } catch (const AppError& e) {
            return e.display();
        }
    }
};

}  // namespace run_start

// Through a sudo that asks for its password, a remote root the login user may write takes the files
// directly: the login user's placer then reads the files from the same channel that carries the
// password to root's, and must never be given it.
TEST(RunStart, TheLoginUsersOwnPlacerNeverGetsTheSudoPassword) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the deploy targets need root";
    using namespace run_start;
    Site s;
    const std::string pw = "sudo-" + new_uuid();
    LocalUser login(nullptr, pw, "/bin/bash");
    // Its sudo asks for the password each time.
    {
        std::ofstream(login.sudoers) << "Defaults:" << login.name << " timestamp_timeout=0\n"
                                     << login.name << " ALL=(ALL) ALL\n";
    }
    // Its perl keeps a copy of what it reads: a wrapper first on its PATH.
    TempDir wrap;
    fs::permissions(wrap.path(), fs::perms(0755));
    const fs::path seen = wrap / "seen";
    std::ofstream(seen).close();
    ASSERT_EQ(::chown(seen.c_str(), login.uid, login.gid), 0);
    std::ofstream(wrap / "perl") << "#!/bin/sh\ntee -a " << quote(seen.string()) << " | /usr/bin/perl \"$@\"\n";
    fs::permissions(wrap / "perl", fs::perms(0755));
    write_as(login, ".bashrc", "export PATH=" + wrap.str() + ":$PATH\n", true);
    const std::string server = s.f.add(login.name, pw, true, "password", "", true, std::nullopt, pw);

    const fs::path own = s.remote("own", &login), roots = s.remote("roots", nullptr);
    EXPECT_EQ(s.run(s.project(server, own)), "30 uploaded, 0 unchanged");
    EXPECT_EQ(slurp(own / "d1/f13.txt"), "file 13\n");
    struct stat st {};
    ASSERT_EQ(::stat((own / "d1/f13.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, login.uid);
    // The wrapper did read the feed: the files' content passed through it, the password did not.
    const std::string fed = slurp(seen);
    EXPECT_NE(fed.find("file 13\n"), std::string::npos);
    EXPECT_EQ(fed.find(pw), std::string::npos);

    // Where only root may write, root's placer takes the same password from sudo's prompt.
    EXPECT_EQ(s.run(s.project(server, roots)), "30 uploaded, 0 unchanged");
    ASSERT_EQ(::stat((roots / "d2/f29.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(slurp(roots / "d2/f29.txt"), "file 29\n");
}

// The route, the folder check, the placer, the listing and the sweep go out together, whatever route
// the files take: neither a first deploy nor a redeploy with nothing to send needs another command. The placer started ahead of the plan ends with
// the run, also when nothing goes to it and when the plan refuses the run.
TEST(RunStart, ARunStartsInOneGoAndLeavesNothingRunning) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the deploy targets need root";
    using namespace run_start;
    Site s;
    const std::string pw = "pw-" + new_uuid();
    LocalUser login(nullptr, pw, "/bin/bash");
    const std::string server = s.f.add(login.name, pw, true, "password", "", true);

    struct Case {
        const char* route;
        bool own;
    };
    for (const Case c : {Case{"direct", true}, Case{"through root", false}}) {
        SCOPED_TRACE(c.route);
        const fs::path target = s.remote(c.route, c.own ? &login : nullptr);
        const std::string project = s.project(server, target);
        size_t before = commands_of(login.name);
        EXPECT_EQ(s.run(project), "30 uploaded, 0 unchanged");
        // Four shares of the listing (one sweeping too), and the start command.
        EXPECT_LE(commands_of(login.name) - before, 5u);
        EXPECT_EQ(slurp(target / "d0/f27.txt"), "file 27\n");
        EXPECT_TRUE(nothing_runs_below(s.base));

        before = commands_of(login.name);
        EXPECT_EQ(s.run(project), "0 uploaded, 30 unchanged");
        EXPECT_LE(commands_of(login.name) - before, 5u);
        EXPECT_TRUE(nothing_runs_below(s.base));
    }

    // A plan that refuses the run (deleteExtra in a home) ends the placer started beside it.
    const std::string refused = s.run(s.project(server, home_of(login), true));
    EXPECT_EQ(refused.rfind("deleteExtra refused: ", 0), 0u) << refused;
    EXPECT_TRUE(nothing_runs_below(home_of(login)));
}
