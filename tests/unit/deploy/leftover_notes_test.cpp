// The notes a deploy run keeps in the data folder for the next program, and what they name on the
// server, against the test sshd: the notes folder is never reached through a link, a note costs the
// start a moment at most, the login user's placer's folder goes as root's does, and removing what a
// killed run left holds no connection. Targets in a fresh /srv/thb-notes-<random> folder, removed at
// the end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "../servers/ssh_env.hpp"
#include "../support/held_program.hpp"
#include "../support/local_users.hpp"
#include "../support/served.hpp"
#include "deploy/leftovers.hpp"
#include "deploy/services.hpp"
#include "projects/services.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A server record of a login user of the test's own, and a folder for the targets.
struct NotesRig {
    SshFixture f;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login;
    const fs::path base = "/srv/thb-notes-" + new_uuid().substr(0, 12);
    std::string server;

    // With `held`, the login user's commands find that stand-in first on their PATH; root's do not.
    explicit NotesRig(bool use_sudo, const HeldProgram* held = nullptr)
        : login(nullptr, pw, held ? "/bin/bash" : "/bin/sh") {
        if (held) held->first_on_path_of(login);
        fs::create_directories(base);
        server = f.add(login.name, pw, true, "password", "", use_sudo);
    }
    ~NotesRig() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // A folder below the base, the folders above it made too; with `own`, all of them the login user's.
    fs::path folder(const std::string& rel, bool own) {
        const fs::path p = base / rel;
        fs::create_directories(p);
        for (fs::path q = p; own && q != base; q = q.parent_path()) EXPECT_EQ(::chown(q.c_str(), login.uid, login.gid), 0);
        return p;
    }

    // A folder that a placer would have made (a file half written in it), or a file, of `uid`.
    static void leave(const fs::path& p, uid_t uid, bool dir) {
        fs::path file = p;
        if (dir) {
            fs::create_directory(p);
            EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
            file = p / "index.html";
        }
        std::ofstream(file) << "part";
        EXPECT_EQ(::chown(file.c_str(), uid, uid), 0);
    }

    std::string project(const fs::path& local, const fs::path& target) {
        auto db = f.st().db.lock();
        projects::Project p = projects::insert_project(*db, {"notes", local.string(), {}, "unknown", {}, false});
        DeployConfig c;
        c.server_id = server;
        c.remote_path = target.string();
        p.deploy = c;
        return projects::update_project(*db, p).id;
    }

    Server record() {
        auto db = f.st().db.lock();
        return get_server(*db, server);
    }

    // The note of a run as a program before this one wrote it, fields as given.
    Json old_note(const fs::path& root) {
        return {{"serverId", server},     {"host", env("THB_SSH_HOST")}, {"port", std::stoi(env("THB_SSH_PORT"))},
                {"user", login.name},     {"hostKey", host_fingerprint()}, {"root", root.string()},
                {"mark", ""},             {"markedIn", Json::array()},   {"privateName", ""},
                {"privateIn", Json::array()}, {"staging", Json::array()}};
    }
};

// A file or folder as it stands (not followed when a link): its owner, mode and time, and its content,
// or everything below a folder with its content.
std::map<std::string, std::string> state_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::map<std::string, std::string> out{
        {".", fmt::format("{} {:o} {}.{}", st.st_uid, st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec)}};
    if (S_ISREG(st.st_mode)) out["."] += " " + whole_file(p);
    if (!S_ISDIR(st.st_mode)) return out;
    for (const auto& e : fs::recursive_directory_iterator(p))
        out[e.path().lexically_relative(p).string()] = e.is_directory() ? "/" : whole_file(e.path());
    return out;
}

size_t warnings_about_notes(StateFixture& fx) {
    size_t n = 0;
    for (const auto& line : fx.activity()) n += line.rfind("warning: Deploy notes", 0) == 0;
    return n;
}

}  // namespace

// The data folder's notes folder a link to another folder, a file, or another user's folder: the
// program starts, and a deploy runs, and nothing is read, written or removed there; the activity log
// says so once. The notes folder of its own is one that nobody else may enter.
TEST(DeploySsh, TheNotesFolderIsNeverReachedThroughALink) {
    TH_REQUIRE_RIG();
    NotesRig r(true);
    // Root's folder: the run goes through sudo, and keeps a note while it sends.
    const fs::path target = r.folder("site", false);
    FixtureTree local{{"index.html", "<p>hi</p>"}, {"css/site.css", "p{}"}};
    const std::string project = r.project(local.path(), target);
    FixtureTree elsewhere{{"keep.txt", "keep"},
                          {"package.json", "{}"},
                          {"data.json", R"({"a":1})"},
                          {"empty/", ""},
                          {"0b2c7e0e-1111-4222-8333-444455556666.json", "{}"}};
    enum class Kind { Link, File, Foreign };
    for (const Kind kind : {Kind::Link, Kind::File, Kind::Foreign}) {
        SCOPED_TRACE(kind == Kind::Link ? "a link" : kind == Kind::File ? "a file" : "another user's folder");
        // Sets up the notes folder of `data`, runs `what`, and checks that it and the link's folder
        // stayed as they were.
        auto stays = [&](const fs::path& data, const std::function<void()>& what) {
            const fs::path at = data / "deploying";
            fs::create_directories(data);
            fs::remove_all(at);
            if (kind == Kind::Link) {
                fs::create_directory_symlink(elsewhere.path(), at);
            } else if (kind == Kind::File) {
                std::ofstream(at) << "not a folder";
            } else {
                fs::copy(elsewhere.path(), at, fs::copy_options::recursive);
                for (const auto& e : fs::recursive_directory_iterator(at)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
            }
            const auto seen = state_of(at), seen_elsewhere = state_of(elsewhere.path());
            what();
            EXPECT_EQ(state_of(at), seen);
            EXPECT_EQ(state_of(elsewhere.path()), seen_elsewhere);
        };

        TempDir data;
        stays(data.path(), [&] {
            ServeOptions o;
            o.args = {"--data-dir", data.str()};
            Served program(o);
            EXPECT_GT(program.port, 0) << program.line;
        });

        // What the start does, then a run.
        stays(r.f.st().data_dir, [&] {
            const size_t said = warnings_about_notes(r.f.fx);
            deploy::owe_noted_leftovers(r.f.st(), *r.f.sv, 30s);
            EXPECT_EQ(warnings_about_notes(r.f.fx), said + 1);
            fs::remove_all(target / "css");
            EXPECT_NO_THROW(deploy::run_deploy(r.f.st(), *r.f.sv, project, new_uuid(), false, {}));
            EXPECT_EQ(whole_file(target / "css/site.css"), "p{}");
        });
    }

    const fs::path notes = r.f.st().data_dir / "deploying";
    fs::remove_all(notes);
    fs::create_directory(notes);
    fs::permissions(notes, fs::perms(0755));
    fs::remove_all(target / "css");
    deploy::run_deploy(r.f.st(), *r.f.sv, project, new_uuid(), false, {});
    EXPECT_EQ(fs::status(notes).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(notes));
    r.f.sv->disconnect_server(r.server);
}

// Whatever lies in the notes folder costs the start a moment at most: a note is no larger than a run
// writes, nor deeper, and one of the root "/", where no run deploys, names nothing. A run of very many
// folders notes its names within that size, and they still go.
TEST(DeploySsh, ANoteCostsTheStartAMomentAtMost) {
    TH_REQUIRE_RIG();
    NotesRig r(false);
    const fs::path notes = r.f.st().data_dir / "deploying";
    fs::create_directories(notes);

    // Folders whose names alone would make the note over a megabyte.
    const std::string deep = std::string(250, 'a') + "/" + std::string(250, 'b');
    std::vector<std::string> rels;
    for (int i = 0; i < 2500; ++i) rels.push_back(fmt::format("{}/{:04}/index.html", deep, i));
    const fs::path target = r.folder("many", true);
    const fs::path last = r.folder(fmt::format("many/{}/2499", deep), true);
    const std::string left = ".index.html.thb-5eed000100000001";
    r.leave(last / left, r.login.uid, false);
    const fs::path kept = deploy::keep_leftovers_note(r.f.st().data_dir, new_uuid(), r.record(), target.string(),
                                                      deploy::may_leave_direct("5eed0001", rels));
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(fs::file_size(kept), 1u << 20);

    // Notes that no run writes.
    std::string big = R"({"markedIn":[)";
    while (big.size() < (50u << 20)) big += R"("x/y/z",)";
    big += R"("x"]})";
    std::ofstream(notes / "big.json") << big;
    // Within the size of a note, refused for how deep it goes.
    std::ofstream(notes / "nested.json") << std::string(250'000, '[');
    const fs::path outside = r.folder("outside", true);
    r.leave(outside / ".a.thb-5eed000200000002", r.login.uid, false);
    Json slash = r.old_note("/");
    slash["mark"] = "5eed0002";
    slash["markedIn"] = {outside.relative_path().string()};
    std::ofstream(notes / "slash.json") << slash.dump();

    // What the notes cost the start is the work of this thread: its processor time, which a busy
    // machine does not stretch as it stretches the time on the clock.
    auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto began = cpu();
    deploy::owe_noted_leftovers(r.f.st(), *r.f.sv, 120s);
    const auto took = cpu() - began;
    EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (const char* name : {"big.json", "nested.json", "slash.json"}) EXPECT_FALSE(fs::exists(notes / name)) << name;

    r.f.connect(r.server);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(last / left); }, 180s)) << "the many folders' names stay";
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(notes); }, 180s));
    EXPECT_TRUE(fs::exists(outside / ".a.thb-5eed000200000002"));
    r.f.sv->disconnect_server(r.server);
}

// The login user's own placer killed in the middle of a direct run (kill -9, the OOM killer): its
// private folder, with the part of the file it held, is gone by the next connection to the server,
// and no other folder of that shape is touched.
TEST(DeploySsh, AKilledPlacersFolderGoesAtTheNextConnection) {
    TH_REQUIRE_RIG();
    // The placer's input held part way into the large file, there to be killed.
    HeldProgram perl("perl", "/usr/bin/perl", 8u << 20);
    NotesRig r(false, &perl);
    const fs::path target = r.folder("direct/sub", true).parent_path();
    FixtureTree local;
    local.file("a-big.bin", std::string(64 << 20, 'b'));
    for (int i = 0; i < 8; ++i) local.file(fmt::format("sub/f{}.txt", i), "small");
    // Of the same shape but not the run's: another user's, and one of the login user's own.
    const std::set<std::string> others = {"sub/.put.thb-0123456789abcdef", ".put.thb-fedcba9876543210"};
    r.leave(target / *others.begin(), 65534, true);
    r.leave(target / *others.rbegin(), r.login.uid, true);
    auto private_folders = [&] {
        // Looked at while the placer makes and removes folders there.
        std::set<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string rel = it->path().lexically_relative(target).string();
            if (it->path().filename().string().rfind(".put.thb-", 0) == 0 && !others.count(rel)) out.insert(rel);
        }
        return out;
    };
    auto part_way = [&] {
        std::error_code ec;
        for (const auto& rel : private_folders()) {
            const uintmax_t size = fs::file_size(target / rel / "a-big.bin", ec);
            if (!ec && size > (1u << 20) && size < (64u << 20)) return true;
        }
        return false;
    };

    const std::string project = r.project(local.path(), target);
    perl.arm();
    auto run = std::async(std::launch::async, [&] { deploy::run_deploy(r.f.st(), *r.f.sv, project, new_uuid(), false, {}); });
    ASSERT_TRUE(perl.held());
    // What came before the hold is written; no more comes.
    ASSERT_TRUE(wait_until(part_way));
    for (int pid : processes_of(r.login.uid))
        if (whole_file(fmt::format("/proc/{}/comm", pid)) == "perl\n") ::kill(pid, SIGKILL);
    perl.release();
    EXPECT_THROW(run.get(), AppError);

    r.f.sv->disconnect_server(r.server);
    r.f.connect(r.server);
    EXPECT_TRUE(wait_until([&] { return private_folders().empty(); }));
    EXPECT_EQ(private_folders(), std::set<std::string>{});
    for (const auto& rel : others) EXPECT_EQ(whole_file(target / rel / "index.html"), "part") << rel;
    r.f.sv->disconnect_server(r.server);
}

// A program killed in the middle of a direct run of 2,000 folders, as its note and what its placer
// left there show it: the next connection to the server answers at once, and the names go beside it.
// A disconnect, or the program's end, in the middle of that keeps them for the connection after. A
// note of an older program, which names root's private folders without saying whose, still has them
// go as root.
TEST(DeploySsh, AKilledRunsRemovalHoldsNoConnection) {
    TH_REQUIRE_RIG();
    // The login user's find, held as it starts.
    HeldProgram find("find", "/usr/bin/find");
    NotesRig r(true, &find);
    const fs::path target = r.folder("many", true);
    const std::string mine = ".put.thb-5eed00035eed0003";
    std::vector<std::string> rels;
    for (int i = 0; i < 2000; ++i) {
        rels.push_back(fmt::format("f{:04}/index.html", i));
        r.folder(fmt::format("many/f{:04}", i), true);
    }
    const std::vector<fs::path> left = {target / "f0000" / mine, target / "f1000" / mine, target / "f1999" / mine};
    for (const auto& p : left) r.leave(p, r.login.uid, true);
    // The same name, another user's.
    const fs::path foreign = target / "f0500" / mine;
    r.leave(foreign, 65534, true);
    const fs::path noted = deploy::keep_leftovers_note(r.f.st().data_dir, new_uuid(), r.record(), target.string(),
                                                       deploy::may_leave_fed(mine, true, rels));
    ASSERT_FALSE(noted.empty());

    const fs::path old = r.folder("old/s", false).parent_path();
    const std::string roots = ".put.thb-5eed00045eed0004";
    r.leave(old / "s" / roots, 0, true);
    Json older = r.old_note(old);
    older["privateName"] = roots;
    older["privateIn"] = {"s"};
    std::ofstream(r.f.st().data_dir / "deploying" / "older.json") << older.dump();

    auto connects_at_once = [&] {
        const auto began = Clock::now();
        r.f.connect(r.server);
        const auto took = Clock::now() - began;
        EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    };
    const servers::ConnectOptions opts = r.f.sv->connect_options();
    const platform::CredentialStore creds = r.f.sv->credentials();
    find.arm();
    deploy::owe_noted_leftovers(r.f.st(), *r.f.sv, 120s);
    connects_at_once();
    // The program ends while the server's search for the names runs (held as it starts, so that it
    // does not end first): the removal is not taken for done, and the note stays for the next program.
    const std::optional<int> held = find.held();
    ASSERT_TRUE(held);
    r.f.sv.reset();
    ::kill(*held, SIGKILL);
    EXPECT_TRUE(fs::exists(noted));
    // The next program reads the notes again; a disconnect in the middle keeps them for the
    // connection after.
    r.f.sv = std::make_unique<servers::SessionCache>(opts, creds);
    deploy::owe_noted_leftovers(r.f.st(), *r.f.sv, 120s);
    connects_at_once();
    r.f.sv->disconnect_server(r.server);
    connects_at_once();

    auto gone = [&] {
        for (const auto& p : left)
            if (fs::exists(p)) return false;
        return !fs::exists(old / "s" / roots);
    };
    EXPECT_TRUE(wait_until(gone, 300s, 100ms));
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(r.f.st().data_dir / "deploying"); }));
    EXPECT_EQ(whole_file(foreign / "index.html"), "part");
    r.f.sv->disconnect_server(r.server);
}
