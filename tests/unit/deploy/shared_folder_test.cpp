// Root's writes on a shared web server, where another local user may write the folders: that user
// races every write with links to a file of root's, and the file never changes. Everything here (the
// folders under /srv, the login user, the other user and their group) is made by the test and removed
// at its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "../servers/ssh_env.hpp"
#include "../support/local_users.hpp"
#include "deploy/services.hpp"
#include "projects/backups.hpp"
#include "projects/discovery.hpp"
#include "site_project.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0);
}

// A folder that the group may write (as a web root is), owned by root.
fs::path shared_folder(const fs::path& p, const LocalGroup& g, mode_t mode) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), 0, g.gid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
}

// The other user's loops; system calls only (they run in a forked child of this test).

// Puts a link to `victim` in place of every temporary file ("." and a name holding ".thb-") that
// appears in `folder`, as soon as it appears; a temporary folder is moved aside and a link to
// `victim_folder` put in its place. Announces that it watches by making ".watching".
[[noreturn]] void links_over_temporaries(const char* folder, const char* victim, const char* victim_folder) {
    int dir = ::open(folder, O_RDONLY | O_DIRECTORY);
    int in = ::inotify_init1(0);
    ::inotify_add_watch(in, folder, IN_CREATE);
    ::close(::openat(dir, ".watching", O_CREAT | O_WRONLY, 0644));
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->len == 0 || e->name[0] != '.' || !std::strstr(e->name, ".thb-")) continue;
            if (e->mask & IN_ISDIR) {
                ::unlinkat(dir, ".taken", AT_REMOVEDIR);
                ::renameat(dir, e->name, dir, ".taken");
                ::symlinkat(victim_folder, dir, e->name);
                continue;
            }
            ::unlinkat(dir, ".evil", 0);
            ::symlinkat(victim, dir, ".evil");
            ::renameat(dir, ".evil", dir, e->name);
        }
    }
}

// Swaps two names back and forth without end.
[[noreturn]] void exchange_forever(const char* folder, const char* a, const char* b) {
    int dir = ::open(folder, O_RDONLY | O_DIRECTORY);
    for (;;) ::renameat2(dir, a, dir, b, RENAME_EXCHANGE);
}

bool wait_for(const fs::path& p) {
    for (int i = 0; i < 6000 && !fs::exists(p); ++i) ::usleep(10'000);
    return fs::exists(p);
}

struct Base {
    fs::path path = "/srv/thb-shared-" + new_uuid().substr(0, 12);
    Base() {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(0755));
    }
    ~Base() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

TEST(SharedFolders, AnotherUsersLinksNeverTurnRootsWritesAside) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the users and folders need root";
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalGroup web;
    LocalUser other(&web);
    // Not in the group: every write in the shared folders goes through sudo.
    LocalUser login(nullptr, pw);
    Base base;
    const fs::path victim = base.path / "victim.conf";
    write(victim, "root's secret\n", 0600);
    auto victim_untouched = [&] {
        struct stat sb {};
        ASSERT_EQ(::lstat(victim.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(sb.st_uid, 0u);
        EXPECT_EQ(sb.st_gid, 0u);
        EXPECT_EQ(sb.st_mode & 07777, 0600u);
        EXPECT_EQ(slurp(victim), "root's secret\n");
    };

    SshCommands f;
    const std::string server = f.add(login.name, pw, true, "password", "", true);

    // A deploy into a web root of the group's, over files the other user keeps there: each temporary
    // file root makes there turns into a link to the victim the moment it appears. The files are
    // large enough that root is still writing one when the link arrives, however busy the machine.
    // Root puts them in place with the server's perl, and with the shell where there is none.
    for (const bool perl : {true, false}) {
        SCOPED_TRACE(perl ? "perl" : "shell");
        deploy::DeployLimits limits;
        limits.root_perl = perl;
        const fs::path site = shared_folder(base.path / (perl ? "site" : "site-shell"), web, 02775);
        TempDir local;
        const int files = 4;
        for (int i = 0; i < files; ++i) {
            const std::string name = fmt::format("page-{:02}.html", i);
            std::ofstream(local / name) << fmt::format("new {}\n", i) << std::string(8 << 20, 'x');
            write(site / name, "old", 0644, other.uid, other.gid);
        }
        const std::string project = site_project(f.st(), server, local.path(), site);
        std::string why = "done";
        {
            AsUser watcher(other, [s = site.c_str(), v = victim.c_str(), b = base.path.c_str()] {
                links_over_temporaries(s, v, b);
            });
            ASSERT_TRUE(wait_for(site / ".watching"));
            // The run stops at the file whose temporary was taken ("changed while it was made"), or
            // goes through when the watcher came too late.
            try {
                deploy::run_deploy(f.st(), *f.sv, project, new_uuid(), false, limits);
            } catch (const AppError& e) {
                why = e.display();
            }
            RecordProperty(perl ? "deploy_beside_the_watcher" : "deploy_beside_the_watcher_shell", why);
        }
        victim_untouched();
        // Left alone, the same deploy goes through (what the first one left to do).
        auto p = deploy::run_deploy(f.st(), *f.sv, project, new_uuid(), false, limits);
        if (why != "done") {
            EXPECT_FALSE(p.upload.empty());
        }
        for (int i = 0; i < files; ++i) {
            const fs::path file = site / fmt::format("page-{:02}.html", i);
            EXPECT_FALSE(fs::is_symlink(file)) << file;
            EXPECT_EQ(slurp(file).substr(0, 6), fmt::format("new {}\n", i));
        }
        // Root's own temporary files are gone; what the other user made there is theirs: a link the
        // watcher made late, under the name of a temporary that root had already moved into place,
        // leads to the victim and must not be taken for a file.
        for (const auto& e : fs::directory_iterator(site))
            EXPECT_FALSE(e.symlink_status().type() == fs::file_type::regular &&
                         servers::is_temp_beside_name(e.path().filename().string()))
                << e.path();
    }

    // The remote editor's save and the backup read before it, in a folder of the group's that the
    // login user cannot even enter: both go through root.
    const fs::path docs = shared_folder(base.path / "docs", web, 02770);
    const std::string origin = "remote:" + server;
    auto save = [&](const fs::path& path, const std::string& content) {
        return f.call("remote_write", {{"id", server}, {"path", path.string()}, {"content", content}, {"syncLocal", nullptr}});
    };
    auto no_backup_holds_the_secret = [&](const fs::path& path) {
        for (const auto& b : projects::list_backups(f.st(), origin, path.string()))
            EXPECT_EQ(projects::read_backup(f.st(), b.id).find("secret"), std::string::npos);
    };

    // A link the other user put there beforehand: neither read nor written through.
    const fs::path planted = docs / "planted.html";
    fs::create_symlink(victim, planted);
    ASSERT_EQ(::lchown(planted.c_str(), other.uid, other.gid), 0);
    auto [ok, answer] = save(planted, "overwritten");
    EXPECT_FALSE(ok);
    EXPECT_NE(answer.dump().find(planted.string() + ": a link in a folder that other users may change"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(projects::list_backups(f.st(), origin, planted.string()).empty());
    auto [read_ok, read] = f.call("remote_read", {{"id", server}, {"path", planted.string()}});
    EXPECT_FALSE(read_ok);
    EXPECT_EQ(read.dump().find("secret"), std::string::npos) << read;
    victim_untouched();

    // A page the other user keeps swapping with a link, as fast as it can, while it is saved again and
    // again: each save writes the page or refuses, and none reaches the victim.
    const fs::path page = docs / "page.html";
    write(page, "page v0", 0664, other.uid, other.gid);
    fs::create_symlink(victim, docs / ".swap");
    ASSERT_EQ(::lchown((docs / ".swap").c_str(), other.uid, other.gid), 0);
    int saved = 0;
    {
        AsUser swapper(other, [d = docs.c_str()] { exchange_forever(d, ".swap", "page.html"); });
        for (int i = 1; i <= 30; ++i) saved += save(page, fmt::format("page v{}", i)).first ? 1 : 0;
    }
    victim_untouched();
    no_backup_holds_the_secret(page);
    // Left alone, the page is saved in place: same file, owner and mode.
    if (fs::is_symlink(page)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, page.c_str(), AT_FDCWD, (docs / ".swap").c_str(), RENAME_EXCHANGE), 0);
    }
    struct stat before {};
    ASSERT_EQ(::lstat(page.c_str(), &before), 0);
    ASSERT_TRUE(save(page, "page final").first);
    struct stat after {};
    ASSERT_EQ(::lstat(page.c_str(), &after), 0);
    EXPECT_EQ(slurp(page), "page final");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, other.uid);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    EXPECT_FALSE(projects::list_backups(f.st(), origin, page.string()).empty());
    no_backup_holds_the_secret(page);
    RecordProperty("saves_through_the_swapping", saved);
}
