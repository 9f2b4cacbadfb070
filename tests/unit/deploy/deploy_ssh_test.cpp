// Plans and runs against the test sshd: targets in a fresh /srv/thb-deploy-<random> folder, partly
// owned by root, removed at the end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "../servers/ssh_env.hpp"
#include "../support/permission_watch.hpp"
#include "../support/git_fixture.hpp"
#include "../support/held_program.hpp"
#include "../support/local_users.hpp"
#include "../support/login_shells.hpp"
#include "../support/served.hpp"
#include "../support/small_disk.hpp"
#include "core/activity.hpp"
#include "deploy/services.hpp"
#include "projects/discovery.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Event {
    std::string phase, message;
    uint64_t current, total;
    std::chrono::steady_clock::time_point at;
    bool operator==(const Event& o) const {
        return phase == o.phase && message == o.message && current == o.current && total == o.total;
    }
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.phase << ", " << e.message << ", " << e.current << ", " << e.total << "}";
}
Event ev(std::string phase, std::string message = "", uint64_t current = 0, uint64_t total = 0) {
    return {std::move(phase), std::move(message), current, total, {}};
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

void chown_to(const fs::path& p, const std::string& user) {
    struct passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr) << user;
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
}

// The copies of root uploads that `user` keeps in the server's /tmp (".thb-deploy-" and a UUID).
// Whoever else deploys on this machine meanwhile (the end-to-end suite, another checkout's tests)
// does so as a login user of their own.
std::set<std::string> staged_copies_of(const std::string& user) {
    const struct passwd* pw = ::getpwnam(user.c_str());
    std::set<std::string> out;
    if (!pw) return out;
    for (const auto& e : fs::directory_iterator("/tmp")) {
        const std::string name = e.path().filename();
        if (name.rfind(".thb-deploy-", 0) != 0 || name.size() != 12 + 36) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == pw->pw_uid) out.insert(e.path().string());
    }
    return out;
}

// The program's temporary files below a folder, relative to it.
std::set<std::string> temporaries_below(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (servers::is_temp_beside_name(e.path().filename().string())) out.insert(e.path().lexically_relative(folder));
    return out;
}

// How much of the upload of `name` (in the remote root) has reached the server so far: its temporary
// file beside the target, or through root its copy in root's private folder beside the target (or, by
// the shell, `user`'s copy in a staging folder in /tmp).
uintmax_t arrived(bool direct, const fs::path& target, const std::string& user, const std::string& name) {
    uintmax_t most = 0;
    std::error_code ec;
    auto look = [&](const fs::path& p) {
        const uintmax_t size = fs::file_size(p, ec);
        if (!ec) most = std::max(most, size);
    };
    for (const auto& rel : temporaries_below(target)) look(target / rel / name);
    if (direct) {
        for (const auto& rel : temporaries_below(target))
            if (rel.rfind("." + name + ".", 0) == 0) look(target / rel);
        return most;
    }
    for (const auto& dir : staged_copies_of(user))
        for (const auto& seg : fs::directory_iterator(dir, ec)) look(seg.path() / name);
    return most;
}

// In `target`: another user's file of the program's temporary shape (`foreign`), and one of the
// login user's own that no run of this program made (`mine`), each holding "keep".
void place_bystanders(const fs::path& target, const std::string& login, const std::string& foreign,
                      const std::string& mine) {
    std::ofstream(target / foreign) << "keep";
    ASSERT_EQ(::chown((target / foreign).c_str(), 65534, 65534), 0);
    std::ofstream(target / mine) << "keep";
    chown_to(target / mine, login);
}

// What runs left: the program's temporaries below `target` but the bystanders, and `login`'s copies
// in /tmp.
std::set<std::string> left_by_runs(const fs::path& target, const std::string& login,
                                   const std::set<std::string>& bystanders) {
    std::set<std::string> left;
    for (const auto& rel : temporaries_below(target))
        if (!bystanders.count(rel)) left.insert(rel);
    for (const auto& copy : staged_copies_of(login)) left.insert(copy);
    return left;
}

// Every file below `dir` but the program's temporaries, by its path relative to it, with its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && !servers::is_temp_beside_name(e.path().filename().string()))
            out[e.path().lexically_relative(dir).string()] = read_file(e.path());
    return out;
}

struct Rig {
    SshFixture f;
    fs::path base;
    TempDir local;
    deploy::DeployLimits limits;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<Event>> events;  // by deploy id
    int sub = 0;

    Rig() {
        base = "/srv/thb-deploy-" + new_uuid().substr(0, 12);
        fs::create_directories(base);
        fs::permissions(base, fs::perms(0755));
        std::ofstream(base / "sentinel") << "keep";
        sub = f.st().events.subscribe([this](const std::string& name, const Json& p, const std::optional<std::string>&) {
            if (name != "deploy-progress") return;
            std::lock_guard lk(mu);
            events[p["deployId"].get<std::string>()].push_back(
                {p["phase"].get<std::string>(), p["message"].get<std::string>(), p["current"].get<uint64_t>(),
                 p["total"].get<uint64_t>(), std::chrono::steady_clock::now()});
            cv.notify_all();
        });
    }
    ~Rig() {
        f.st().events.unsubscribe(sub);
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // A folder on the server, owned by root unless a user is named.
    fs::path remote(const std::string& name, const std::string& owner = "") {
        fs::path p = base / name;
        fs::create_directories(p);
        if (!owner.empty()) chown_to(p, owner);
        return p;
    }

    std::string project(const std::string& server, const fs::path& remote_path, DeployConfig c = {},
                        const fs::path& folder = {}) {
        c.server_id = server;
        c.remote_path = remote_path.string();
        std::string path = folder.empty() ? local.str() : folder.string();
        auto db = f.st().db.lock();
        // One project a folder: a later call sets new settings on it.
        SQLite::Statement q(*db, "SELECT id FROM projects WHERE path=?1");
        q.bind(1, path);
        projects::Project p = q.executeStep()
                                  ? projects::get_project(*db, q.getColumn(0).getString())
                                  : projects::insert_project(*db, {"demo", path, {}, "unknown", {}, false});
        p.deploy = c;
        return projects::update_project(*db, p).id;
    }

    void put(const std::string& rel, const std::string& content) {
        fs::path p = local / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    deploy::DeployPlan plan(const std::string& project_id) {
        return deploy::run_deploy(f.st(), *f.sv, project_id, new_uuid(), true, limits);
    }

    // Runs a deploy the way the page does and waits for its closing event.
    std::pair<std::string, std::vector<Event>> run(const std::string& project_id) {
        return finish(deploy::start_deploy(f.st(), *f.sv, project_id, limits));
    }

    // Whether a run has sent its closing event.
    bool ended(const std::string& id) {
        std::lock_guard lk(mu);
        auto& v = events[id];
        return !v.empty() && (v.back().phase == "done" || v.back().phase == "failed");
    }

    // Waits for the closing event of a run.
    std::pair<std::string, std::vector<Event>> finish(const std::string& id) {
        std::unique_lock lk(mu);
        bool ended = cv.wait_for(lk, 300s, [&] {
            auto& v = events[id];
            return !v.empty() && (v.back().phase == "done" || v.back().phase == "failed");
        });
        EXPECT_TRUE(ended);
        return {id, events[id]};
    }

    DeployRecord record(const std::string& id) {
        auto db = f.st().db.lock();
        for (auto& r : list_deploys(*db, std::nullopt))
            if (r.id == id) return r;
        ADD_FAILURE() << "no record " << id;
        return {};
    }
};

#define TH_REQUIRE_RIG() \
    TH_REQUIRE_SSHD();    \
    if (::geteuid() != 0) GTEST_SKIP() << "the deploy targets need root"

}  // namespace

TEST(DeploySsh, PlansAgainstTheServer) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string user = env("THB_SSH_USER_NOPASSWD");
    std::string server = r.f.add(user, env("THB_SSH_PASSWORD"), true, "password", "", true);
    r.put("a.txt", "alpha");
    r.put("sub/b.txt", "beta");

    // A folder that does not exist, and an empty one: everything goes up.
    for (fs::path target : {r.base / "missing", r.remote("empty")}) {
        auto p = r.plan(r.project(server, target));
        EXPECT_EQ(p.upload, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
        EXPECT_TRUE(p.del.empty());
        EXPECT_EQ(p.unchanged, 0u);
        EXPECT_EQ(p.upload_bytes, 9u);
        EXPECT_EQ(p.to_json().dump(), R"({"upload":["a.txt","sub/b.txt"],"delete":[],"unchanged":0,"localRoot":")" +
                                          r.local.str() + R"(","remoteRoot":")" + target.string() +
                                          R"(","uploadBytes":9})");
    }
    EXPECT_FALSE(fs::exists(r.base / "missing"));  // planning writes nothing

    // An identical copy (readable by root only: the listing runs as root).
    fs::path same = r.remote("same");
    fs::copy(r.local.path(), same, fs::copy_options::recursive);
    fs::permissions(same / "sub", fs::perms(0700));
    auto p = r.plan(r.project(server, same));
    EXPECT_TRUE(p.upload.empty());
    EXPECT_EQ(p.unchanged, 2u);

    // Excludes on both sides, deleteExtra, and what the listing never shows.
    TempDir proj;
    auto put = [&](const fs::path& root, const std::string& rel, const std::string& content = "x") {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << content;
    };
    for (const char* rel : {"keep.txt", "app.log", "deep/x.log", "dist/out.js", ".gitignore", ".env", ".DS_Store"})
        put(proj.path(), rel, std::string(rel) == ".gitignore" ? ".env\n" : "local");
    git_in(proj.path(), "init -q");
    fs::path full = r.remote("full");
    for (const char* rel : {"keep.txt", "app.log", "*.log", "dist/x", "a/dist/x", "b/dist", ".DS_Store", "sub/.DS_Store",
                            "app/node_modules/x", "node_modules/y", ".git/z", ".env", "gone.txt"})
        put(full, rel, "remote");
    DeployConfig c;
    c.excludes = {"*.log", "dist"};
    c.delete_extra = true;
    p = r.plan(r.project(server, full, c, proj.path()));
    EXPECT_EQ(p.upload, (std::vector<std::string>{".gitignore", "keep.txt"}));
    EXPECT_EQ(p.del, (std::vector<std::string>{".env", "app.log", "b/dist", "gone.txt", "sub/.DS_Store"}));
    EXPECT_EQ(p.unchanged, 0u);

    // An exclude with blanks protects nothing on the server but still works locally.
    c.excludes = {" *.log ", " dist "};
    p = r.plan(r.project(server, full, c, proj.path()));
    EXPECT_EQ(p.del, (std::vector<std::string>{"*.log", ".env", "a/dist/x", "app.log", "b/dist", "dist/x", "gone.txt",
                                               "sub/.DS_Store"}));
    c.excludes = {"a["};
    EXPECT_EQ(error_of([&] { r.plan(r.project(server, full, c, proj.path())); }),
              "exclude a[: unclosed character class; missing ']'");

    // A server whose key is not trusted answers with the connection error, and nothing is recorded.
    std::string untrusted = r.f.add(user, env("THB_SSH_PASSWORD"), false);
    EXPECT_EQ(error_of([&] { r.plan(r.project(untrusted, same)); }), "HOSTKEY_UNKNOWN::" + host_fingerprint());
    auto db = r.f.st().db.lock();
    EXPECT_TRUE(list_deploys(*db, std::nullopt).empty());
}

TEST(DeploySsh, ARunReportsEachStepAndRecordsItsOutcome) {
    TH_REQUIRE_RIG();
    Rig r;
    // The test's own login user: every copy of its in /tmp is this test's, whatever runs beside it.
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    const std::string user = login.name;
    const uid_t uid = login.uid;
    std::string server = r.f.add(user, pw, true, "password", "", true);
    r.put("a.txt", "alpha");
    r.put("sub/b.txt", "beta");
    DeployConfig c;
    c.pre_local = {"echo pre-out; echo pre-err >&2", "  "};
    c.post_remote = {"", "echo post-out; id -u"};

    // A root-owned folder that does not exist yet: made as root, every file through sudo.
    fs::path target = r.base / "app";
    auto [id, events] = r.run(r.project(server, target, c));
    std::vector<Event> want = {ev("pre", "$ echo pre-out; echo pre-err >&2", 0, 2),
                               ev("pre-output", "pre-out\npre-err\n", 0, 2),
                               ev("connect"),
                               ev("plan"),
                               ev("upload", "a.txt", 1, 2),
                               ev("upload", "sub/b.txt", 2, 2),
                               ev("post", "$ echo post-out; id -u", 0, 2)};
    std::string post_output;
    std::vector<Event> seen;
    for (const auto& e : events) {
        if (e.phase == "post-output") {
            EXPECT_EQ(e.current, 0u);
            post_output += e.message;
        } else {
            seen.push_back(e);
        }
    }
    want.push_back(ev("done", "2 uploaded, 0 deleted, 0 unchanged"));
    EXPECT_EQ(seen, want);
    EXPECT_EQ(post_output, "post-out\n0\n");  // post-commands run as root on a sudo server
    EXPECT_EQ(read_file(target / "sub/b.txt"), "beta");
    EXPECT_EQ(owner_of(target / "a.txt"), 0u);
    EXPECT_TRUE(staged_copies_of(user).empty());

    DeployRecord rec = r.record(id);
    EXPECT_EQ(rec.status, "success");
    EXPECT_EQ(rec.server_id, server);
    EXPECT_EQ(rec.summary, "2 uploaded, 0 deleted, 0 unchanged");
    EXPECT_EQ(rec.log, "$ echo pre-out; echo pre-err >&2\npre-out\npre-err\nplan: 2 upload, 0 delete, 0 unchanged\n"
                       "↑ a.txt\n↑ sub/b.txt\n$ echo post-out; id -u\npost-out\n0\n");
    {
        auto db = r.f.st().db.lock();
        auto rows = query_activity(*db, 2, std::string("deploy"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].level, "success");
        EXPECT_EQ(rows[0].message, "demo: 2 uploaded, 0 deleted, 0 unchanged");
        EXPECT_EQ(rows[1].message, "Deploy started");
    }

    // Nothing changed: the post-commands still run.
    auto again = r.run(r.project(server, target, c));
    EXPECT_EQ(again.second.back(), ev("done", "0 uploaded, 0 deleted, 2 unchanged"));
    EXPECT_NE(r.record(again.first).log.find("plan: 0 upload, 0 delete, 2 unchanged\n$ echo post-out; id -u\npost-out\n0\n"),
              std::string::npos);

    // A folder the login user may write: files go up directly, as that user.
    fs::path own = r.remote("own", user);
    r.put("a.txt", "changed");
    auto direct = r.run(r.project(server, own));
    EXPECT_EQ(direct.second.back().phase, "done");
    EXPECT_EQ(owner_of(own / "a.txt"), uid);
    EXPECT_EQ(owner_of(own / "sub/b.txt"), uid);
    EXPECT_EQ(read_file(own / "a.txt"), "changed");
}

TEST(DeploySsh, FailuresStopTheRunAndAreRecorded) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string pw = env("THB_SSH_PASSWORD");
    std::string nosudo = env("THB_SSH_USER_NOSUDO");
    std::string plain = r.f.add(nosudo, pw);
    r.put("a.txt", "alpha");

    // A pre-command that fails: the server is never contacted.
    DeployConfig c;
    c.pre_local = {"echo out; exit 2", "echo never"};
    auto [id, events] = r.run(r.project(plain, r.base / "pre", c));
    EXPECT_EQ(events, (std::vector<Event>{ev("pre", "$ echo out; exit 2", 0, 2), ev("pre-output", "out\n", 0, 2),
                                          ev("failed", "PRE_COMMAND_FAILED::echo out; exit 2")}));
    EXPECT_EQ(r.record(id).status, "failed");
    EXPECT_EQ(r.record(id).summary, "PRE_COMMAND_FAILED::echo out; exit 2");
    EXPECT_FALSE(fs::exists(r.base / "pre"));

    // A pre-command past its limit.
    r.limits.pre_command = 1s;
    c.pre_local = {"sleep 30"};
    EXPECT_EQ(r.run(r.project(plain, r.base / "pre", c)).second.back(), ev("failed", "pre-deploy command timed out"));
    r.limits = {};

    // The fifth upload fails: four files stay, the summary names the fifth.
    TempDir six;
    for (const char* n : {"1", "2", "3", "4", "5", "6"}) std::ofstream(six / n) << n;
    fs::path target = r.remote("five", nosudo);
    fs::create_directories(target / "5");  // a folder of root's where the file should go
    auto five = r.run(r.project(plain, target, {}, six.path()));
    EXPECT_EQ(five.second.back().phase, "failed");
    EXPECT_EQ(r.record(five.first).summary.rfind("5: ", 0), 0u) << r.record(five.first).summary;
    EXPECT_NE(r.record(five.first).summary.find("folder"), std::string::npos) << r.record(five.first).summary;
    for (const char* n : {"1", "2", "3", "4"}) EXPECT_EQ(read_file(target / n), n);
    EXPECT_FALSE(fs::exists(target / "6"));
    EXPECT_EQ(r.record(five.first).log, "plan: 6 upload, 0 delete, 0 unchanged\n↑ 1\n↑ 2\n↑ 3\n↑ 4\n");

    // A deletion the login user may not do.
    fs::path locked = r.remote("locked", nosudo);
    fs::create_directories(locked / "root-only");
    std::ofstream(locked / "root-only/f") << "x";
    DeployConfig del;
    del.delete_extra = true;
    auto d = r.run(r.project(plain, locked, del));
    EXPECT_EQ(d.second.back().phase, "failed");
    EXPECT_EQ(r.record(d.first).summary.rfind("delete failed: rm: cannot remove", 0), 0u) << r.record(d.first).summary;
    EXPECT_TRUE(fs::exists(locked / "root-only/f"));

    // A post-command that fails after its output stops the ones after it.
    DeployConfig post;
    post.post_remote = {"echo one; exit 3", "echo two"};
    auto pf = r.run(r.project(plain, r.remote("post", nosudo), post));
    std::vector<std::string> phases;
    for (auto& e : pf.second) phases.push_back(e.phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"connect", "plan", "upload", "post", "post-output", "failed"}));
    EXPECT_EQ(pf.second[4].message, "one\n");
    EXPECT_EQ(pf.second.back().message, "POST_COMMAND_FAILED::echo one; exit 3");
    EXPECT_EQ(r.record(pf.first).log, "plan: 1 upload, 0 delete, 0 unchanged\n↑ a.txt\n$ echo one; exit 3\none\n");

    // A refused sudo stops at the folders, before anything is copied.
    std::string refused = r.f.add(env("THB_SSH_USER_SUDO"), pw, true, "password", "", true, std::nullopt, "wrong");
    auto rs = r.run(r.project(refused, r.remote("refused")));
    EXPECT_EQ(rs.second.back().phase, "failed");
    EXPECT_EQ(r.record(rs.first).summary.rfind("folder check failed: ", 0), 0u) << r.record(rs.first).summary;
    EXPECT_FALSE(fs::exists(r.base / "refused/a.txt"));

    // A copy as root that fails leaves no temporary file behind (a login user of the test's own, whose
    // copies in /tmp are all this test's).
    LocalUser login(nullptr, pw);
    std::string sudo = r.f.add(login.name, pw, true, "password", "", true);
    fs::path blocked = r.remote("blocked");
    fs::create_directories(blocked / "a.txt");
    auto bl = r.run(r.project(sudo, blocked));
    EXPECT_EQ(bl.second.back().phase, "failed");
    EXPECT_EQ(r.record(bl.first).summary.rfind("a.txt: SSH: ", 0), 0u) << r.record(bl.first).summary;
    EXPECT_TRUE(staged_copies_of(login.name).empty());
    EXPECT_TRUE(temporaries_below(blocked).empty());

    // A failed entry check after the command answered still ends the page's wait.
    std::string none = deploy::start_deploy(r.f.st(), *r.f.sv, "no-such-project", r.limits);
    std::unique_lock lk(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lk, 30s, [&] { return !r.events[none].empty(); }));
    EXPECT_EQ(r.events[none], (std::vector<Event>{ev("failed", "project not found")}));
    lk.unlock();
    auto db = r.f.st().db.lock();
    EXPECT_EQ(query_activity(*db, 1, std::string("deploy"))[0].message, "Deploy failed: project not found");
    for (auto& rec : list_deploys(*db, std::nullopt)) EXPECT_NE(rec.id, none);
}

TEST(DeploySsh, AFailureAmongManyFilesStopsTheRunAtThatFile) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    const std::string nosudo = env("THB_SSH_USER_NOSUDO");
    // Root's route logs in as a user of the test's own: every copy of its in /tmp is this test's.
    LocalUser login(nullptr, pw);
    std::string plain = r.f.add(nosudo, pw);
    std::string sudo = r.f.add(login.name, pw, true, "password", "", true);
    // Many small files on their way at once; the 121st in order meets a folder where it should go,
    // while many after it are being written already.
    TempDir many;
    std::vector<std::string> rels;
    for (int i = 0; i < 300; ++i) {
        rels.push_back(fmt::format("{}/f{:03}", i < 200 ? "a" : "b", i));
        fs::create_directories((many / rels.back()).parent_path());
        std::ofstream(many / rels.back()) << "content " << i;
    }
    const size_t bad = 120;
    // Through root, that file is in the middle of one root command's files.
    r.limits.root_window = 50;
    for (auto [route, server, target] : {std::tuple{"direct", plain, r.remote("direct", nosudo)},
                                         std::tuple{"as root", sudo, r.remote("as-root")},
                                         std::tuple{"as root by the shell", sudo, r.remote("as-root-shell")}}) {
        SCOPED_TRACE(route);
        r.limits.root_perl = std::string(route) != "as root by the shell";
        fs::create_directories(target / rels[bad]);
        if (std::string(route) == "direct") chown_to(target / "a", nosudo);
        auto [id, events] = r.run(r.project(server, target, {}, many.path()));
        ASSERT_EQ(events.back().phase, "failed");
        const std::string summary = r.record(id).summary;
        EXPECT_EQ(summary.rfind(rels[bad] + ": ", 0), 0u) << "SUMMARY " << summary;
        // Every earlier file is in place and reported in order; no later one, and nothing of the run's own.
        std::vector<Event> uploads, want;
        for (const auto& e : events)
            if (e.phase == "upload") uploads.push_back(e);
        for (size_t i = 0; i <= bad; ++i) want.push_back(ev("upload", rels[i], i + 1, rels.size()));
        EXPECT_EQ(uploads, want);
        std::string log = "plan: 300 upload, 0 delete, 0 unchanged\n";
        for (size_t i = 0; i < bad; ++i) {
            EXPECT_EQ(read_file(target / rels[i]), "content " + std::to_string(i)) << rels[i];
            log += "↑ " + rels[i] + "\n";
        }
        EXPECT_EQ(r.record(id).log, log);
        EXPECT_TRUE(fs::is_directory(target / rels[bad]));
        for (size_t i = bad + 1; i < rels.size(); ++i) EXPECT_FALSE(fs::exists(target / rels[i])) << rels[i];
        EXPECT_TRUE(temporaries_below(target).empty());
    }
    EXPECT_TRUE(staged_copies_of(login.name).empty());
}

TEST(DeploySsh, DeletesInBatchesAndStreamsPostOutput) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string nosudo = env("THB_SSH_USER_NOSUDO");
    std::string plain = r.f.add(nosudo, env("THB_SSH_PASSWORD"));
    r.put("keep", "k");
    fs::path target = r.remote("many", nosudo);
    for (int i = 0; i < 450; ++i) std::ofstream(target / fmt::format("old-{:03}", i)) << i;
    DeployConfig c;
    c.delete_extra = true;
    c.post_remote = {"echo first; sleep 3; echo second", "head -c 600000 /dev/zero | tr '\\0' a"};
    auto [id, events] = r.run(r.project(plain, target, c));
    std::vector<Event> deletes;
    std::optional<std::chrono::steady_clock::time_point> first_output, post_end;
    for (const auto& e : events) {
        if (e.phase == "delete") deletes.push_back(e);
        if (e.phase == "post-output" && e.current == 0 && !first_output) first_output = e.at;
        if (e.phase == "post" && e.current == 1) post_end = e.at;
    }
    EXPECT_EQ(deletes, (std::vector<Event>{ev("delete", "200 files", 0, 450), ev("delete", "200 files", 0, 450),
                                           ev("delete", "50 files", 0, 450)}));
    EXPECT_EQ(events.back(), ev("done", "1 uploaded, 450 deleted, 0 unchanged"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    // The first line arrived while the command was still sleeping.
    ASSERT_TRUE(first_output && post_end);
    EXPECT_GE(*post_end - *first_output, 2s);

    std::string log = r.record(id).log;
    EXPECT_LE(log.size(), 500'000u + 64);
    EXPECT_NE(log.find("✕ old-000\n"), std::string::npos);
    EXPECT_NE(log.find("\n… [truncated "), std::string::npos);
}

TEST(DeploySsh, HostileNamesAndLongFolderListsDeploy) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string nosudo = env("THB_SSH_USER_NOSUDO");
    std::string plain = r.f.add(nosudo, env("THB_SSH_PASSWORD"));
    const std::vector<std::string> names = {"with blank",   "it's \"quoted\"", "$(touch pwned)",     "-rf",
                                            "back\\slash",  "line\nfeed",       "bad\xff\xfe",        "`touch pwned`; x",
                                            "-delete",      "--help",          "-fprint x/-n",       "sub dir/-n $(id)/f"};
    for (const auto& n : names) r.put(n, "content of " + n);
    fs::path target = r.remote("odd", nosudo);
    DeployConfig c;
    c.delete_extra = true;
    std::string project = r.project(plain, target, c);
    auto [id, events] = r.run(project);
    ASSERT_EQ(events.back().phase, "done") << events.back().message;
    EXPECT_EQ(read_file(target / "line\nfeed"), "content of line\nfeed");
    EXPECT_EQ(read_file(target / "back\\slash"), "content of back\\slash");  // a name, not a folder
    EXPECT_EQ(read_file(target / "$(touch pwned)"), "content of $(touch pwned)");
    EXPECT_EQ(read_file(target / "sub dir/-n $(id)/f"), "content of sub dir/-n $(id)/f");
    // A name that is not UTF-8 lands byte for byte; the page sees it with U+FFFD.
    EXPECT_EQ(read_file(target / "bad\xff\xfe"), "content of bad\xff\xfe");
    EXPECT_FALSE(fs::exists(target / "bad\xEF\xBF\xBD\xEF\xBF\xBD"));
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const Event& e) { return e.phase == "upload" && e.message == "bad\xEF\xBF\xBD\xEF\xBF\xBD"; }),
              events.end());
    EXPECT_EQ(read_file(target / "-fprint x/-n"), "content of -fprint x/-n");

    // Every name compares equal on the next plan, and deletions reach them by their real names.
    auto p = r.plan(project);
    EXPECT_TRUE(p.upload.empty()) << p.to_json().dump();
    EXPECT_EQ(p.unchanged, names.size());
    fs::remove_all(r.local.path());
    fs::create_directories(r.local.path());
    r.put("only", "x");
    std::ofstream(target / "old\xff") << "only on the server";
    auto shown = r.plan(project).to_json()["delete"];
    EXPECT_NE(std::find(shown.begin(), shown.end(), Json("old\xEF\xBF\xBD")), shown.end()) << shown.dump();
    auto del = r.run(project);
    ASSERT_EQ(del.second.back().phase, "done") << del.second.back().message;
    EXPECT_EQ(del.second.back().message, "1 uploaded, " + std::to_string(names.size() + 1) + " deleted, 0 unchanged");
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(target)) left.insert(e.path().lexically_relative(target));
    EXPECT_EQ(left, (std::set<std::string>{"-fprint x", "only", "sub dir", "sub dir/-n $(id)"}));
    EXPECT_EQ(read_file(r.base / "sentinel"), "keep");
    EXPECT_FALSE(fs::exists(target / "pwned"));

    // 3,000 folders whose paths together pass the 131,072-byte argument limit.
    TempDir wide;
    for (int i = 0; i < 3000; ++i) {
        fs::path d = wide / fmt::format("folder-{:04}-{}", i, std::string(48, 'x'));
        fs::create_directories(d);
        std::ofstream(d / "f") << i;
    }
    fs::path wide_target = r.remote("wide", nosudo);
    auto w = r.run(r.project(plain, wide_target, {}, wide.path()));
    ASSERT_EQ(w.second.back().phase, "done") << w.second.back().message;
    EXPECT_EQ(w.second.back().message, "3000 uploaded, 0 deleted, 0 unchanged");
    EXPECT_EQ(read_file(wide_target / fmt::format("folder-2999-{}", std::string(48, 'x')) / "f"), "2999");
}

namespace {

fs::path make_link(const fs::path& at, const fs::path& to) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
    return at;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(DeploySsh, NeverWritesThroughALinkOnTheServer) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string pw = env("THB_SSH_PASSWORD");
    std::string nopw = env("THB_SSH_USER_NOPASSWD"), nosudo = env("THB_SSH_USER_NOSUDO");
    std::string sudo = r.f.add(nopw, pw, true, "password", "", true);
    std::string plain = r.f.add(nosudo, pw);
    fs::path outside = r.remote("outside");
    std::ofstream(outside / "secret") << "root's own";
    std::ofstream(outside / "theirs") << "the login user's own";
    chown_to(outside / "theirs", nosudo);
    r.put("a.txt", "new content");
    r.put("b.txt", "b");

    // A root upload and a direct one each meet a link where a file goes: the link is replaced.
    for (auto [server, target, victim] :
         {std::tuple{sudo, r.remote("as-root"), outside / "secret"}, std::tuple{plain, r.remote("direct", nosudo), outside / "theirs"}}) {
        std::string before = read_file(victim);
        make_link(target / "a.txt", victim);
        DeployConfig c;
        c.delete_extra = true;
        make_link(target / "gone", victim);  // an extra link: deleted, never what it points at
        std::string project = r.project(server, target, c);
        auto first = r.run(project);
        ASSERT_EQ(first.second.back(), ev("done", "2 uploaded, 1 deleted, 0 unchanged")) << target;
        EXPECT_EQ(read_file(victim), before);
        EXPECT_FALSE(fs::is_symlink(target / "a.txt"));
        EXPECT_EQ(read_file(target / "a.txt"), "new content");
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "gone")));
        auto again = r.plan(project);
        EXPECT_TRUE(again.upload.empty()) << again.to_json().dump();
        EXPECT_EQ(again.unchanged, 2u);
    }

    // A folder link that leads out of the remote root stops the run before anything is written.
    fs::path target = r.remote("folder-link");
    make_link(target / "conf", outside);
    make_link(target / "inner", target / "real");  // one that stays inside is followed
    fs::create_directories(target / "real");
    r.put("inner/ok.txt", "ok");
    r.put("conf/secret", "overwritten");
    auto out = r.run(r.project(sudo, target));
    EXPECT_EQ(out.second.back(),
              ev("failed", "conf/secret: " + (target / "conf").string() + " is a link that leads out of " + target.string()));
    EXPECT_EQ(read_file(outside / "secret"), "root's own");
    EXPECT_FALSE(fs::exists(target / "a.txt"));
}

TEST(DeploySsh, RootUploadsLeaveNoTemporaryCopy) {
    TH_REQUIRE_RIG();
    Rig r;
    // A login user of the test's own: every copy in /tmp of that user's is this test's.
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    std::string sudo = r.f.add(login.name, pw, true, "password", "", true);
    // Copies a killed run left: an old one is swept, a recent one (a run still going) stays, and so
    // does a file of the user's own that merely starts alike.
    std::string stale = "/tmp/.thb-deploy-" + new_uuid(), fresh = "/tmp/.thb-deploy-" + new_uuid(),
                notes = "/tmp/.thb-deploy-notes-" + login.name + ".txt";
    for (const auto& p : {stale, fresh, notes}) {
        std::ofstream(p) << "left";
        chown_to(p, login.name);
    }
    ASSERT_EQ(std::system(("touch -d '3 hours ago' " + stale + " " + notes).c_str()), 0);
    r.put("a.txt", "a");
    r.put("b/c.txt", "c");
    fs::path target = r.remote("app");
    auto run = r.run(r.project(sudo, target));
    EXPECT_EQ(run.second.back(), ev("done", "2 uploaded, 0 deleted, 0 unchanged"));
    EXPECT_EQ(staged_copies_of(login.name), std::set<std::string>{fresh});
    EXPECT_TRUE(fs::exists(notes));
    for (const auto& p : {fresh, notes}) fs::remove(p);
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(target)) names.insert(e.path().lexically_relative(target));
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b", "b/c.txt"}));
}

TEST(DeploySsh, ARunCutShortLeavesNothingOfItsOwn) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    // The placer's input held with several files in place and the next on its way, the login user's
    // placer's and root's.
    HeldProgram perl("perl", "/usr/bin/perl", 3u << 20);
    // The test's own login user: its processes are this test's to end, its copies in /tmp its own.
    LocalUser login(nullptr, pw, "/bin/bash", "", perl.sudo_path());
    perl.first_on_path_of(login);
    std::string server = r.f.add(login.name, pw, true, "password", "", true);
    // Enough that a run is cut with several files on their way.
    for (int i = 0; i < 24; ++i) r.put(fmt::format("sub/f{:02}.bin", i), std::string(512 << 10, char('a' + i)));
    r.limits.stale_upload = std::chrono::minutes(0);
    const std::string notes = "/tmp/.thb-deploy-notes-" + login.name + ".txt";
    std::ofstream(notes) << "the user's own";
    chown_to(notes, login.name);
    ASSERT_EQ(std::system(("touch -d '3 hours ago' " + notes).c_str()), 0);

    struct Case {
        const char* route;
        fs::path target;
    };
    for (const Case& c : {Case{"direct", r.remote("direct", login.name)}, Case{"as root", r.remote("as-root")}}) {
        SCOPED_TRACE(c.route);
        const bool direct = std::string(c.route) == "direct";
        // Names that only look alike: the user's own, and one of another user's.
        fs::create_directories(c.target / "sub");
        if (direct) chown_to(c.target / "sub", login.name);
        std::ofstream(c.target / "sub/.keep.thb-notes") << "keep";
        const std::string foreign = "sub/.other.thb-0123456789abcdef";
        std::ofstream(c.target / foreign) << "keep";
        ASSERT_EQ(::chown((c.target / foreign).c_str(), 65534, 65534), 0);
        DeployConfig config;
        config.delete_extra = true;
        std::string project = r.project(server, c.target, config);

        // The connection drops while the run writes into the folder: the login user's sshd is ended,
        // then whatever else of its is left.
        perl.arm();
        std::string id = deploy::start_deploy(r.f.st(), *r.f.sv, project, r.limits);
        auto writing = [&] {
            if (direct) return temporaries_below(c.target).size() > 1;
            return fs::exists(c.target / "sub/f00.bin");
        };
        ASSERT_TRUE(perl.held()) << r.finish(id).second.back().message;
        ASSERT_TRUE(wait_until(writing));
        for (int pid : processes_of(login.uid))
            if (whole_file(fmt::format("/proc/{}/comm", pid)) == "sshd\n") ::kill(pid, SIGKILL);
        end_processes_of(login.uid);
        perl.release();
        EXPECT_EQ(r.finish(id).second.back().phase, "failed");
        // What the placer's process, whose input ends with the connection, did not remove itself waits
        // for the next run; nothing waits in /tmp.
        EXPECT_TRUE(staged_copies_of(login.name).empty());

        // A plan never shows them, not even for deletion; the look-alike is an ordinary extra file.
        auto plan = r.plan(project);
        for (const auto& rel : plan.upload) EXPECT_EQ(rel.rfind("sub/f", 0), 0u) << rel;
        EXPECT_EQ(plan.del, std::vector<std::string>{"sub/.keep.thb-notes"});

        // The next run removes them before it plans, and nothing that merely looks alike.
        config.delete_extra = false;
        auto next = r.run(r.project(server, c.target, config));
        EXPECT_EQ(next.second.back().phase, "done") << next.second.back().message;
        EXPECT_EQ(temporaries_below(c.target), std::set<std::string>{foreign});
        EXPECT_TRUE(fs::exists(c.target / "sub/.keep.thb-notes"));
        EXPECT_TRUE(staged_copies_of(login.name).empty());
        EXPECT_EQ(read_file(c.target / "sub/f23.bin"), std::string(512 << 10, char('a' + 23)));
    }
    EXPECT_TRUE(fs::exists(notes));
    fs::remove(notes);
}

TEST(DeploySsh, TwoRunsIntoOneFolderAtOnceBothArriveWhole) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    // The first run's placer, the login user's or root's, gets a few files and part of the next, and
    // waits there.
    HeldProgram perl("perl", "/usr/bin/perl", 100u << 10);
    LocalUser login(nullptr, pw, "/bin/bash", "", perl.sudo_path());
    perl.first_on_path_of(login);
    // A front end and a back end that share one web root, each with files of its own.
    TempDir front, back;
    std::map<std::string, std::string> all;
    for (auto [local, part] : {std::pair{&front, "front"}, std::pair{&back, "back"}})
        for (int i = 0; i < 200; ++i) {
            const std::string rel = fmt::format("{}-{:03}.txt", part, i);
            all[rel] = fmt::format("{} {} {}", part, i, std::string(16384 + i, 'x'));
            std::ofstream(*local / rel, std::ios::binary) << all[rel];
        }
    for (bool sudo : {false, true}) {
        SCOPED_TRACE(sudo ? "through sudo" : "direct");
        fs::path target = r.remote(sudo ? "through-sudo" : "direct", login.name);
        // Each run on a connection of its own, as two people deploying at once have.
        const std::string first = r.f.add(login.name, pw, true, "password", "", sudo);
        const std::string second = r.f.add(login.name, pw, true, "password", "", sudo);
        ASSERT_TRUE(servers::exec(r.f.connect(second), "true", 60s).code == 0);
        perl.arm();
        const std::string a = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(first, target, {}, front.path()), r.limits);
        // The first run is held while files of its own wait in the folder half written (its private
        // folder there, the login user's or root's) ...
        ASSERT_TRUE(perl.held()) << r.finish(a).second.back().message;
        ASSERT_TRUE(wait_until([&] { return !temporaries_below(target).empty(); }));
        // ... until the second has swept the folder and begun to plan.
        const std::string b = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(second, target, {}, back.path()), r.limits);
        {
            std::unique_lock lk(r.mu);
            EXPECT_TRUE(r.cv.wait_for(lk, 120s, [&] {
                for (const auto& e : r.events[b])
                    if (e.phase == "plan" || e.phase == "failed") return true;
                return false;
            }));
        }
        perl.release();
        EXPECT_EQ(r.finish(a).second.back(), ev("done", "200 uploaded, 0 deleted, 0 unchanged"));
        EXPECT_EQ(r.finish(b).second.back(), ev("done", "200 uploaded, 0 deleted, 0 unchanged"));
        for (const auto& [rel, content] : all) ASSERT_TRUE(read_file(target / rel) == content) << rel;
        EXPECT_TRUE(temporaries_below(target).empty());
    }
}

namespace {

// The uploads a run reported.
size_t uploads_in(const std::vector<Event>& events) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.phase == "upload"; }));
}

// Every open and read in one folder, of what it holds, answered by this watch. While `change` runs,
// those of any other thread (the run's reading of a local file) wait until it is done, so that the
// reading meets the file as it was or as it is after the change, never half made.
class ReadsHeldWhile {
  public:
    explicit ReadsHeldWhile(const fs::path& dir)
        : watch_(dir, FAN_OPEN_PERM | FAN_ACCESS_PERM, FAN_REPORT_TID, [this](int e, int tid) {
              std::lock_guard lk(mu_);
              if (changer_ != 0 && tid != changer_)
                  held_.push_back(e);
              else
                  watch_.allow(e);
          }) {}
    bool watching() const { return watch_.watching(); }
    void change(const std::function<void()>& make) {
        {
            std::lock_guard lk(mu_);
            changer_ = ::gettid();
        }
        make();
        std::lock_guard lk(mu_);
        changer_ = 0;
        for (const int e : held_) watch_.allow(e);
        held_.clear();
    }

  private:
    std::mutex mu_;
    pid_t changer_ = 0;
    std::vector<int> held_;
    PermissionWatch watch_;  // last: it answers on its own thread from the start, with the above
};

}  // namespace

TEST(DeploySsh, AFileThatChangesWhileItIsSentIsSentAgainWhole) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    // The placer's input, the login user's or root's, held once the first few MiB of the file came.
    HeldProgram perl("perl", "/usr/bin/perl", 5u << 20);
    // The test's own login user: every copy of its in /tmp is this test's.
    LocalUser login(nullptr, pw, "/bin/bash", "", perl.sudo_path());
    perl.first_on_path_of(login);
    const std::string server = r.f.add(login.name, pw, true, "password", "", true);
    // Large enough to be still on its way when the server has made the file it goes into.
    const std::string big(16 << 20, 'o');
    const fs::path local = r.local / "big.bin";
    TempDir elsewhere;
    // What is done to the file while the upload is held, once its first bytes have arrived, and the
    // one whole version that must arrive: what the file holds once it is read again.
    struct Change {
        const char* what;
        std::function<void()> make;
        std::string arrives;
    };
    ReadsHeldWhile reads(r.local.path());
    ASSERT_TRUE(reads.watching()) << "fanotify: " << std::strerror(errno);
    const std::vector<Change> changes = {
        {"cut short", [&] { fs::resize_file(local, 1 << 20); }, std::string(1 << 20, 'o')},
        // Cut and written anew, longer, as a build does: a file that looks as if it had only grown,
        // whose first bytes sent are gone.
        {"rewritten longer", [&] { std::ofstream(local, std::ios::binary | std::ios::trunc) << std::string(20 << 20, 'n'); },
         std::string(20 << 20, 'n')},
        {"its mode set again", [&] { ASSERT_EQ(::chmod(local.c_str(), 0644), 0); }, big},
        {"hard-linked", [&] { fs::create_hard_link(local, elsewhere / "big.bin"); }, big},
        {"an editor's save by rename",
         [&] {
             std::ofstream(r.local / "big.bin.new", std::ios::binary) << std::string(3 << 20, 'r');
             fs::rename(r.local / "big.bin.new", local);
         },
         std::string(3 << 20, 'r')},
    };
    for (const Change& c : changes)
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(direct ? "direct, " : "as root, ") + c.what);
            fs::path target = direct ? r.remote("direct", login.name) : r.remote("as-root");
            std::ofstream(target / "big.bin") << "as it was";
            if (direct) chown_to(target / "big.bin", login.name);
            r.put("big.bin", big);
            ::chmod(local.c_str(), 0644);
            perl.arm();
            const std::string id = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(server, target), r.limits);
            // Held with its first bytes in the copy in the private folder beside its target, the login
            // user's or root's: what came before the hold is written there, and no more comes.
            ASSERT_TRUE(perl.held()) << r.finish(id).second.back().message;
            ASSERT_TRUE(wait_until([&] { return arrived(direct, target, login.name, "big.bin") >= (4u << 20); }));
            const bool late = r.ended(id) || arrived(direct, target, login.name, "big.bin") >= big.size() ||
                              read_file(target / "big.bin") != "as it was";
            ASSERT_FALSE(late) << "the upload had all arrived before it was held";
            // The reading runs ahead of the held server by a few pieces at most, so the change lands
            // before it has reached the file's end; it waits while the change is made.
            reads.change(c.make);
            perl.release();
            const auto events = r.finish(id).second;
            std::error_code ec;
            fs::remove(elsewhere / "big.bin", ec);
            // The same run as one without the change: one upload reported, one line in the log.
            EXPECT_EQ(events.back(), ev("done", "1 uploaded, 0 deleted, 0 unchanged"));
            EXPECT_EQ(uploads_in(events), 1u);
            EXPECT_EQ(r.record(id).log, "plan: 1 upload, 0 delete, 0 unchanged\n↑ big.bin\n");
            const std::string now = read_file(target / "big.bin");
            EXPECT_TRUE(now == c.arrives) << now.size() << " bytes, " << std::count(now.begin(), now.end(), 'o')
                                          << " of them the first version's";
            EXPECT_TRUE(temporaries_below(target).empty());
            EXPECT_TRUE(staged_copies_of(login.name).empty());
        }
}

TEST(DeploySsh, AFileThatChangesOnEveryReadFailsNamingItAndTheRemedy) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    const std::string server = r.f.add(login.name, pw, true, "password", "", true);
    // A file written to all the time (a byte every millisecond), long enough that no read of it ends
    // between two writes; a file before it in the upload order, and one after it.
    r.put("a.txt", "a");
    r.put("busy.log", std::string(16 << 20, 'l'));
    r.put("z.txt", "z");
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::ofstream out(r.local / "busy.log", std::ios::binary | std::ios::app);
        while (writing) {
            out << '+' << std::flush;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "as root");
        fs::path target = direct ? r.remote("direct", login.name) : r.remote("as-root");
        auto [id, events] = r.run(r.project(server, target));
        EXPECT_EQ(events.back(), ev("failed", "FILE_KEEPS_CHANGING::busy.log"));
        EXPECT_EQ(r.record(id).summary, "FILE_KEEPS_CHANGING::busy.log");
        EXPECT_EQ(read_file(target / "a.txt"), "a");
        EXPECT_FALSE(fs::exists(target / "busy.log"));
        EXPECT_FALSE(fs::exists(target / "z.txt"));
        EXPECT_TRUE(temporaries_below(target).empty());
        EXPECT_TRUE(staged_copies_of(login.name).empty());
    }
    writing = false;
    writer.join();
}

// A service writing its log beside a site, twenty times a second: every run goes through, each into a
// folder of its own so that every file goes up each time. The log waits its turn in the upload order
// with its file open while the older log before it is sent. bench/deploy_soak.sh runs it longer
// (THB_SOAK_RUNS runs a route, the log written every THB_SOAK_LOG_MS).
TEST(DeploySsh, ALogWrittenWhileTheSiteDeploysNeverFailsARun) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    for (int i = 0; i < 300; ++i) r.put(fmt::format("assets/page-{:03}.html", i), fmt::format("<p>{}</p>", i));
    r.put("logs/access.log.gz", std::string(8 << 20, 'z'));
    r.put("logs/app.log", "started\n");
    std::mutex mu;
    std::condition_variable cv;
    bool writing = true;
    const int runs = env("THB_SOAK_RUNS").empty() ? 5 : std::stoi(env("THB_SOAK_RUNS"));
    const auto every = std::chrono::milliseconds(env("THB_SOAK_LOG_MS").empty() ? 50 : std::stoi(env("THB_SOAK_LOG_MS")));
    std::thread service([&] {
        std::ofstream out(r.local / "logs/app.log", std::ios::binary | std::ios::app);
        std::unique_lock lk(mu);
        for (int n = 0; !cv.wait_for(lk, every, [&] { return !writing; }); ++n) out << "tick " << n << "\n" << std::flush;
    });
    for (const bool sudo : {false, true}) {
        const std::string server = r.f.add(login.name, pw, true, "password", "", sudo);
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(fmt::format("{}, run {}", sudo ? "through sudo" : "direct", run + 1));
            fs::path target = sudo ? r.remote(fmt::format("root-{}", run)) : r.remote(fmt::format("direct-{}", run), login.name);
            auto [id, events] = r.run(r.project(server, target));
            EXPECT_EQ(events.back(), ev("done", "302 uploaded, 0 deleted, 0 unchanged"));
            EXPECT_TRUE(temporaries_below(target).empty());
        }
    }
    {
        std::lock_guard lk(mu);
        writing = false;
    }
    cv.notify_all();
    service.join();
}

namespace {

// A TCP proxy to the test sshd whose links the test holds at a point of the program's work: a link
// passes so many bytes from the program and then no more, either waiting (held: what the program
// sends meanwhile waits, and goes on once the test lets it) or dead as a network link dies (silent:
// no byte either way, both connections open). The point is a count of bytes, so that the program is
// stopped there however fast or busy the machine. The count is of each link made after it was set.
struct HeldLink {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> links{0};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> threads;
    // Guarded by mu: links numbered from `counted_from` pass `budget` bytes from the program, then
    // wait or, with `die`, go silent; `let_go` ends the wait.
    int counted_from = std::numeric_limits<int>::max();
    uint64_t budget = 0;
    bool die = false, let_go = false;
    int stopped = 0;      // links that reached their count
    uint64_t slowly = 0;  // what held links may pass yet, as over a very slow link

    explicit HeldLink(int target) {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 16) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        threads.emplace_back([this, target] { accept_loop(target); });
    }
    ~HeldLink() {
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
        std::lock_guard lk(threads_mu);
        for (auto& t : threads) t.join();
        ::close(listen_fd);
    }
    // Links made from now on pass `bytes` from the program, then wait until let go, or with `dies`
    // pass nothing more either way.
    void stop_after(uint64_t bytes, bool dies) {
        std::lock_guard lk(mu);
        counted_from = links.load();
        budget = bytes;
        die = dies;
        let_go = false;
        stopped = 0;
        slowly = 0;
    }
    // Waits until a link has reached its count: the program's work is held there.
    bool reached(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return stopped > 0; });
    }
    // Held links pass `bytes` more of what waits.
    void pass(uint64_t bytes) {
        std::lock_guard lk(mu);
        slowly += bytes;
    }
    // A held link passes what waited and all that follows; later links pass everything.
    void release() {
        std::lock_guard lk(mu);
        let_go = true;
        counted_from = std::numeric_limits<int>::max();
        cv.notify_all();
    }
    // The server record `id` is reached through this link.
    void serve(Rig& r, const std::string& id) const {
        auto db = r.f.st().db.lock();
        SQLite::Statement q(*db, "UPDATE servers SET port=?2 WHERE id=?1");
        q.bind(1, id);
        q.bind(2, port);
        q.exec();
    }

  private:
    std::mutex threads_mu;

    void accept_loop(int target) {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target));
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                ::close(s);
                continue;
            }
            const int n = links++;
            std::lock_guard lk(threads_mu);
            threads.emplace_back([this, c, s, n] { pump(c, s, n); });
        }
    }
    static bool send_all(int fd, const char* buf, size_t len) {
        for (size_t off = 0; off < len;) {
            const ssize_t w = ::send(fd, buf + off, len - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += size_t(w);
        }
        return true;
    }
    void pump(int c, int s, int n) {
        char buf[65536];
        uint64_t up = 0;       // bytes from the program passed on
        std::string waiting;   // what the program sent while the link was held
        bool counted = false, dies = false, reached_count = false;
        uint64_t count = 0;
        {
            std::lock_guard lk(mu);
            counted = n >= counted_from;
            count = budget;
            dies = die;
        }
        while (!stop) {
            bool held = false;
            const bool dead = reached_count && dies;
            if (reached_count && !dies) {
                std::lock_guard lk(mu);
                held = !let_go;
            }
            if (dead) {
                // Silent both ways, as a link that died without a word, until the test ends.
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stop.load(); });
                break;
            }
            size_t through = held ? 0 : waiting.size();
            if (held && !waiting.empty()) {
                std::lock_guard lk(mu);
                through = size_t(std::min<uint64_t>(waiting.size(), slowly));
                slowly -= through;
            }
            if (through > 0) {
                if (!send_all(s, waiting.data(), through)) break;
                waiting.erase(0, through);
            }
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            bool ended = false;
            if (p[1].revents) {
                const ssize_t got = ::read(s, buf, sizeof buf);
                ended = got <= 0 || !send_all(c, buf, size_t(got));
            }
            if (!ended && p[0].revents) {
                ssize_t got = ::read(c, buf, sizeof buf);
                if (got <= 0) {
                    ended = true;  // the program closed its end: so does the server's, held or not
                } else if (held) {
                    waiting.append(buf, size_t(got));
                } else {
                    size_t pass = size_t(got);
                    if (counted && !reached_count) pass = size_t(std::min<uint64_t>(pass, count - up));
                    ended = !send_all(s, buf, pass);
                    up += pass;
                    if (counted && !reached_count && up >= count) {
                        reached_count = true;
                        waiting.append(buf + pass, size_t(got) - pass);
                        std::lock_guard lk(mu);
                        ++stopped;
                        cv.notify_all();
                    }
                }
            }
            if (ended) break;
        }
        ::close(c);
        ::close(s);
    }
};

}  // namespace

// What the program sends over SFTP before its link is held or dies: past the 32 MiB file first in the
// upload order, some way into the small ones behind it.
constexpr uint64_t kHeldAfter = (32u << 20) + (512u << 10);

// A run cut short while files are on their way: by a disconnect, or by its SFTP channel ending with
// the connection still there. What it wrote for itself goes: at once while it still has a connection,
// else once the server is connected again, however young; names that only look alike stay.
TEST(DeploySsh, ACutRunsTemporariesGoWithIt) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    // The test's own login user: its processes are this test's to end, its copies in /tmp its own.
    LocalUser login(nullptr, pw);
    // A large file first (root puts it in place through a private folder of its own long enough to be
    // seen), then small ones on their way behind it.
    r.put("a-big.bin", std::string(32 << 20, 'b'));
    for (int i = 0; i < 24; ++i) r.put(fmt::format("sub/f{:02}.bin", i), std::string(64 << 10, char('a' + i)));
    // Direct, over SFTP, as where the server has no perl: its temporaries beside the targets.
    r.limits.direct_perl = false;
    // The link to the server stops taking what the program sends at a point of the uploads, there for
    // the test to cut the run.
    HeldLink link(std::stoi(env("THB_SSH_PORT")));
    ASSERT_GT(link.port, 0);
    struct Case {
        const char* cut;
        bool direct;
    };
    for (const Case c : {Case{"disconnect", true}, Case{"disconnect", false}, Case{"sftp ends", true}}) {
        SCOPED_TRACE(fmt::format("{}, {}", c.cut, c.direct ? "direct" : "as root"));
        const bool disconnect = std::string(c.cut) == "disconnect";
        const std::string server = r.f.add(login.name, pw, true, "password", "", true);
        const fs::path target = c.direct ? r.remote(fmt::format("direct-{}", c.cut), login.name) : r.remote("as-root");
        // Another user's file of the same shape, and one of the login user's own that no run of this
        // program made.
        fs::create_directories(target / "sub");
        if (c.direct) chown_to(target / "sub", login.name);
        const std::string foreign = "sub/.other.thb-0123456789abcdef", mine = "sub/.mine.thb-fedcba9876543210";
        ASSERT_NO_FATAL_FAILURE(place_bystanders(target, login.name, foreign, mine));
        auto own = [&] { return left_by_runs(target, login.name, {foreign, mine}); };
        link.serve(r, server);
        link.stop_after(c.direct ? kHeldAfter : (8u << 20), false);
        const std::string id = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(server, target), r.limits);
        // Cut with several files on their way beside their targets; through root, with root's private
        // folder there, the large file half way into it.
        auto on_their_way = [&] {
            const auto left = temporaries_below(target);
            if (c.direct) return left.size() > 4;
            const uintmax_t staged = arrived(false, target, login.name, "a-big.bin");
            return left.size() > 2 || (staged > (1u << 20) && staged < (32u << 20));
        };
        ASSERT_TRUE(link.reached()) << r.finish(id).second.back().message;
        // What came before the hold is written; no more comes.
        ASSERT_TRUE(wait_until(on_their_way));
        if (disconnect) {
            r.f.sv->disconnect_server(server);
        } else {
            for (int pid : processes_of(login.uid)) {
                std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
                std::string line;
                std::getline(cmdline, line);
                if (line.find("@internal-sftp") != std::string::npos) ::kill(pid, SIGKILL);
            }
        }
        link.release();
        EXPECT_EQ(r.finish(id).second.back().phase, "failed");
        if (disconnect) {
            // Left while nobody is connected (root's process, whose input ends with the connection,
            // removes its own private folder) ...
            if (c.direct) {
                EXPECT_FALSE(own().empty());
            }
            // ... and gone once somebody is.
            r.f.connect(server);
        }
        // The run is reported failed first; what it left goes right after.
        wait_until([&] { return own().empty(); });
        EXPECT_EQ(own(), std::set<std::string>{});
        EXPECT_EQ(read_file(target / foreign), "keep");
        EXPECT_EQ(read_file(target / mine), "keep");
        r.f.sv->disconnect_server(server);
    }
}

// A direct run whose link dies (nothing passes either way, the connection stays open) fails on the
// upload's reply limit, and is recorded failed and reported so at once, before its temporaries are
// seen to; those go at the next connection. Fed to the server's perl it fails as soon.
TEST(DeploySsh, ARunWhoseLinkDiesIsRecordedFailedAtOnce) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    HeldLink proxy(std::stoi(env("THB_SSH_PORT")));
    ASSERT_GT(proxy.port, 0);
    r.put("a-big.bin", std::string(32 << 20, 'b'));
    for (int i = 0; i < 24; ++i) r.put(fmt::format("sub/f{:02}.bin", i), std::string(64 << 10, char('a' + i)));
    const std::string server = r.f.add(login.name, pw);
    // Over SFTP, as where the server has no perl: its temporaries beside the targets.
    r.limits.direct_perl = false;
    proxy.serve(r, server);
    const fs::path target = r.remote("silent", login.name);
    const std::string mine = ".mine.thb-fedcba9876543210";
    std::ofstream(target / mine) << "keep";
    chown_to(target / mine, login.name);
    auto own = [&] {
        std::set<std::string> left = temporaries_below(target);
        left.erase(mine);
        return left;
    };
    // The link dies with the large file sent and several small ones on their way.
    proxy.stop_after(kHeldAfter, true);
    const std::string id = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(server, target), r.limits);
    ASSERT_TRUE(proxy.reached()) << r.finish(id).second.back().message;
    // What came before is written; no more comes.
    ASSERT_TRUE(wait_until([&] { return own().size() >= 4; })) << own().size();

    // The upload's reply limit is ten seconds; keepalive would end the connection only minutes later.
    {
        std::unique_lock lk(r.mu);
        const bool failed = r.cv.wait_for(lk, 25s, [&] {
            auto& v = r.events[id];
            return !v.empty() && v.back().phase == "failed";
        });
        ASSERT_TRUE(failed) << "no failed event within 25 s of the link's death";
    }
    EXPECT_EQ(r.record(id).status, "failed");

    // The next connection takes the temporaries the run left, and nothing else.
    r.f.sv->disconnect_server(server);
    r.f.connect(server);
    wait_until([&] { return own().empty(); });
    EXPECT_EQ(own(), std::set<std::string>{});
    EXPECT_EQ(read_file(target / mine), "keep");
    r.f.sv->disconnect_server(server);

    // Fed to the login user's perl, a run whose link dies fails as soon: what it sends stops being
    // taken.
    r.limits.direct_perl = true;
    const fs::path fed = r.remote("silent-fed", login.name);
    proxy.stop_after(4u << 20, true);
    const std::string again = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(server, fed), r.limits);
    ASSERT_TRUE(proxy.reached()) << r.finish(again).second.back().message;
    ASSERT_FALSE(r.ended(again)) << r.finish(again).second.back().message;
    // Within the feed's stall limit (20 s) and a little.
    std::unique_lock lk(r.mu);
    EXPECT_TRUE(r.cv.wait_for(lk, 25s, [&] {
        auto& v = r.events[again];
        return !v.empty() && v.back().phase == "failed";
    })) << "no failed event within 25 s of the link's death";
}

// A deploy whose program is killed outright in the middle of its uploads (kill -9: nothing of the
// program runs after it): the next program on the same data folder removes what the run left at its
// first connection to the server, directly beside the targets or through root (root's private
// folders), and nothing else.
TEST(DeploySsh, AKilledProgramsLeftoversGoAtTheNextConnection) {
    TH_REQUIRE_RIG();
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    TempDir local;
    {
        std::ofstream(local / "a-big.bin", std::ios::binary) << std::string(32 << 20, 'b');
        fs::create_directories(local / "sub");
        for (int i = 0; i < 24; ++i)
            std::ofstream(local / fmt::format("sub/f{:02}.bin", i), std::ios::binary) << std::string(64 << 10, char('a' + i));
    }
    // The targets go whatever the outcome.
    struct Base {
        fs::path path = "/srv/thb-killed-" + new_uuid().substr(0, 12);
        ~Base() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } owned;
    const fs::path& base = owned.path;
    // The link to the server stops taking what the program sends part way into the large file.
    HeldLink link(std::stoi(env("THB_SSH_PORT")));
    ASSERT_GT(link.port, 0);
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "through sudo");
        const fs::path target = base / (direct ? "direct" : "as-root");
        fs::create_directories(target / "sub");
        if (direct) {
            chown_to(target, login.name);
            chown_to(target / "sub", login.name);
        }
        const std::string foreign = "sub/.other.thb-0123456789abcdef", mine = "sub/.mine.thb-fedcba9876543210";
        ASSERT_NO_FATAL_FAILURE(place_bystanders(target, login.name, foreign, mine));
        auto own = [&] { return left_by_runs(target, login.name, {foreign, mine}); };

        auto first = std::make_unique<Served>();
        ASSERT_GT(first->port, 0) << first->line;
        const fs::path data = first->dir / "data";
        auto [saved_status, saved] = first->post("/ipc/server_save", {{"input",
                                                                      {{"id", new_uuid()},
                                                                       {"name", "killed " + login.name},
                                                                       {"host", env("THB_SSH_HOST")},
                                                                       {"port", link.port},
                                                                       {"username", login.name},
                                                                       {"authType", "password"},
                                                                       {"password", pw},
                                                                       {"useSudo", true}}}});
        ASSERT_EQ(saved_status, 200) << saved;
        const std::string server = saved["id"];
        ASSERT_EQ(first->post("/ipc/server_trust", {{"id", server}, {"fingerprint", host_fingerprint()}}).first, 200);
        auto [added_status, project] = first->post("/ipc/project_add_folder", {{"path", local.str()}});
        ASSERT_EQ(added_status, 200) << project;
        project["deploy"] = {{"serverId", server}, {"remotePath", target.string()}, {"localSubdir", ""},
                             {"excludes", Json::array()}, {"preLocal", Json::array()}, {"postRemote", Json::array()},
                             {"deleteExtra", false}};
        auto updated = first->post("/ipc/project_update", {{"project", project}});
        ASSERT_EQ(updated.first, 200) << updated.second;
        link.stop_after(8u << 20, false);
        auto started = first->post("/ipc/deploy_run", {{"projectId", project["id"]}});
        ASSERT_EQ(started.first, 200) << started.second;

        // Killed with the large file half way into the private folder beside its target.
        auto on_their_way = [&] {
            const uintmax_t staged = arrived(direct, target, login.name, "a-big.bin");
            return staged > (1u << 20) && staged < (32u << 20);
        };
        ASSERT_TRUE(link.reached()) << first->post("/ipc/deploys_list").second;
        // What came before the hold is written; no more comes.
        ASSERT_TRUE(wait_until(on_their_way)) << first->post("/ipc/deploys_list").second;
        ::kill(first->pid, SIGKILL);
        first->wait();
        link.release();
        // The placer's process, whose input ends with the connection, may have removed its own already.

        ServeOptions o;
        o.args = {"--data-dir", data.string()};
        Served next(o);
        ASSERT_GT(next.port, 0) << next.line;
        auto connected = next.post("/ipc/server_connect", {{"id", server}});
        EXPECT_EQ(connected.first, 200) << connected.second;
        wait_until([&] { return own().empty(); });
        EXPECT_EQ(own(), std::set<std::string>{});
        EXPECT_EQ(read_file(target / foreign), "keep");
        EXPECT_EQ(read_file(target / mine), "keep");
        next.post("/ipc/server_disconnect", {{"id", server}});
        next.post("/ipc/server_delete", {{"id", server}});
        first.reset();
    }
}

// Notes in the data folder are read as what they are, files anyone may have written there: a note
// that names anything but the program's own names below its root is dropped unread, one of another
// account (another host key) removes nothing, and a sound one removes its run's names only.
TEST(DeploySsh, ANoteOfAKilledRunRemovesOnlyItsOwnNamesOnItsOwnAccount) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    const std::string server = r.f.add(login.name, pw);
    const fs::path target = r.remote("noted", login.name);
    fs::create_directories(target / "sub");
    chown_to(target / "sub", login.name);
    const std::vector<std::string> files = {"sub/.x.thb-aaaaaaaa11112222", ".y.thb-bbbbbbbb33334444",
                                            ".z.thb-cccccccc55556666", "sub/.w.thb-0123456789abcdef"};
    for (const auto& f : files) {
        std::ofstream(target / f) << "x";
        chown_to(target / f, login.name);
    }
    const fs::path notes = r.f.st().data_dir / "deploying";
    fs::create_directories(notes);
    auto note = [&](const std::string& name, const std::string& mark, const Json& in, const std::string& key) {
        std::ofstream(notes / name) << Json{{"serverId", server}, {"host", env("THB_SSH_HOST")},
                                            {"port", std::stoi(env("THB_SSH_PORT"))}, {"user", login.name},
                                            {"hostKey", key}, {"root", target.string()}, {"mark", mark},
                                            {"markedIn", in}, {"privateName", ""}, {"privateIn", Json::array()},
                                            {"staging", Json::array()}}
                                           .dump();
    };
    note("sound.json", "aaaaaaaa", {"sub"}, host_fingerprint());
    note("other-account.json", "bbbbbbbb", {""}, "SHA256:another");
    note("leads-out.json", "cccccccc", {"sub/.."}, host_fingerprint());
    note("odd-mark.json", "*", {""}, host_fingerprint());
    deploy::owe_noted_leftovers(r.f.st(), *r.f.sv, 30s);
    EXPECT_FALSE(fs::exists(notes / "leads-out.json"));
    EXPECT_FALSE(fs::exists(notes / "odd-mark.json"));
    r.f.connect(server);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(target / files[0]); })) << "the sound note's name stays";
    for (size_t i = 1; i < files.size(); ++i) EXPECT_TRUE(fs::exists(target / files[i])) << files[i];
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(notes); }));
    r.f.sv->disconnect_server(server);
}

TEST(DeploySsh, ARunningDeploysFilesAreNeverSweptByAnother) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    // A long upload: one large file, and small ones whose files on the server wait behind it.
    TempDir first, second;
    const std::string big(64 << 20, 'b');
    std::ofstream(first / "big.bin", std::ios::binary) << big;
    for (int i = 0; i < 40; ++i) std::ofstream(first / fmt::format("s-{:02}.txt", i)) << "small " << i;
    std::ofstream(second / "other.txt") << "other";
    r.limits.keep_fresh = 50ms;
    // The first run's link stops taking what it sends part way into the large file.
    HeldLink link(std::stoi(env("THB_SSH_PORT")));
    ASSERT_GT(link.port, 0);
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "as root");
        const fs::path target = direct ? r.remote("direct", login.name) : r.remote("as-root");
        // The second run goes into the same folder; through sudo, any other project's does.
        const fs::path other = direct ? target : r.remote("other");
        // Each run on a connection of its own; the second's is open before the first begins, so that
        // only the first one's processes on the server are held.
        const std::string one = r.f.add(login.name, pw, true, "password", "", true);
        const std::string two = r.f.add(login.name, pw, true, "password", "", true);
        ASSERT_TRUE(servers::exec(r.f.connect(two), "true", 60s).code == 0);
        link.serve(r, one);
        link.stop_after(8u << 20, false);
        const std::string a = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(one, target, {}, first.path()), r.limits);
        // Held once the large file's copy is begun in the private folder beside it, the login user's or
        // root's: its link stops taking what it sends part way into the file.
        ASSERT_TRUE(link.reached()) << r.finish(a).second.back().message;
        ASSERT_TRUE(wait_until([&] { return arrived(direct, target, login.name, "big.bin") > 0; }));

        // What a sweep looks at, aged past its age as an upload of over an hour leaves it: the private
        // folder.
        std::set<std::string> aged = staged_copies_of(login.name);
        for (const auto& rel : temporaries_below(target)) aged.insert((target / rel).string());
        ASSERT_EQ(aged.size(), 1u);
        const timespec back{::time(nullptr) - 3 * 3600, 0}, times[2] = {back, back};
        for (const auto& p : aged) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
        auto young = [&](const std::string& p) {
            struct stat st {};
            return ::lstat(p.c_str(), &st) == 0 && st.st_mtime > ::time(nullptr) - 3600;
        };
        // The run goes on a little at a time, as over a slow link (5 MiB a second at most: the rest of
        // the large file takes ten), until it has made them fresh again.
        bool fresh = false;
        for (auto until = std::chrono::steady_clock::now() + 120s;
             !fresh && !r.ended(a) && std::chrono::steady_clock::now() < until;) {
            link.pass(256u << 10);
            std::this_thread::sleep_for(50ms);
            fresh = std::all_of(aged.begin(), aged.end(), young);
        }
        EXPECT_TRUE(fresh);

        // Meanwhile another run of the same login user sweeps and plans; the first goes on a little
        // now and then, lest its server's answers seem lost.
        const std::string b = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(two, other, {}, second.path()), r.limits);
        {
            std::unique_lock lk(r.mu);
            auto planned = [&] {
                return std::any_of(r.events[b].begin(), r.events[b].end(),
                                   [](const Event& e) { return e.phase == "plan" || e.phase == "failed"; });
            };
            for (auto until = std::chrono::steady_clock::now() + 120s;
                 !r.cv.wait_for(lk, 2s, planned) && std::chrono::steady_clock::now() < until;)
                link.pass(256u << 10);
            EXPECT_TRUE(planned());
        }
        link.release();
        EXPECT_EQ(r.finish(a).second.back(), ev("done", "41 uploaded, 0 deleted, 0 unchanged"));
        EXPECT_EQ(r.finish(b).second.back().phase, "done") << r.finish(b).second.back().message;
        EXPECT_TRUE(read_file(target / "big.bin") == big);
        std::vector<std::string> wrong;
        for (int i = 0; i < 40; ++i)
            if (read_file(target / fmt::format("s-{:02}.txt", i)) != fmt::format("small {}", i))
                wrong.push_back(fmt::format("s-{:02}.txt", i));
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " small files missing or wrong, the first " << wrong.front();
        EXPECT_EQ(read_file(other / "other.txt"), "other");
        EXPECT_TRUE(temporaries_below(target).empty());
        EXPECT_TRUE(staged_copies_of(login.name).empty());
    }
}

TEST(DeploySsh, AFullDiskIsNamedAsTheCause) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw);
    const std::string server = r.f.add(login.name, pw, true, "password", "", true);
    r.put("big.bin", std::string(2 << 20, 'x'));
    // 1 MiB of room: the login user's (files go up directly), or root's (through sudo).
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "as root");
        SmallDisk disk(r.base / (direct ? "direct" : "as-root"), direct ? login.uid : 0, direct ? login.gid : 0);
        if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
        auto [id, events] = r.run(r.project(server, disk.path));
        const std::string why = events.back().message;
        EXPECT_EQ(events.back().phase, "failed");
        EXPECT_EQ(why.rfind("big.bin: ", 0), 0u) << why;
        EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
        EXPECT_TRUE(temporaries_below(disk.path).empty());
    }
}

namespace {

// The opens in one folder (of it and of what it holds) by processes of `uids`, or by processes one of
// whose ancestors was theirs (root's under their sudo): every open there waits until this watch has
// looked at its process, so that an open is told apart by whose it is however briefly the opener
// lived. Whoever else looks into the folder meanwhile (another test's scan of the server's homes) is
// let through unnoted.
class OpensBy {
  public:
    OpensBy(const fs::path& dir, std::set<uid_t> uids)
        : uids_(std::move(uids)), dir_(dir), watch_(dir, FAN_OPEN_PERM | FAN_ONDIR, 0, [this](int e, int pid) {
              if (theirs(pid)) {
                  std::error_code ec;
                  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(e), ec);
                  std::lock_guard lk(mu_);
                  seen_.insert(ec ? "?" : opened == dir_ ? "the folder itself" : opened.lexically_relative(dir_).string());
              }
              watch_.allow(e);
          }) {}
    bool watching() const { return watch_.watching(); }
    // What they opened since the last call, by name ("the folder itself" for the folder).
    std::set<std::string> since() {
        std::lock_guard lk(mu_);
        return std::exchange(seen_, {});
    }

  private:
    // A line of /proc/<pid>/status: its first number.
    static std::optional<long> status_field(int pid, const std::string& field) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return std::nullopt;
    }
    bool theirs(int pid) const {
        for (int n = 0; pid > 1 && n < 64; ++n) {
            const auto uid = status_field(pid, "Uid");
            if (uid && uids_.count(static_cast<uid_t>(*uid))) return true;
            const auto parent = status_field(pid, "PPid");
            if (!parent) return false;
            pid = static_cast<int>(*parent);
        }
        return false;
    }

    std::set<uid_t> uids_;
    fs::path dir_;
    std::mutex mu_;
    std::set<std::string> seen_;
    PermissionWatch watch_;  // last: it answers on its own thread from the start, with the above
};

}  // namespace

TEST(DeploySsh, DeleteExtraNeverEmptiesAHome) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string pw = env("THB_SSH_PASSWORD");
    // The home is that of a login user of the test's own, which holds only what the test puts there: a
    // plan of a home lists and hashes all of it, and the shared users' homes fill up as the other
    // tests run. Its server logs in without sudo; another user of the test's own logs in with it.
    LocalUser owner(nullptr, pw), admin(nullptr, pw);
    std::string nosudo = owner.name;
    std::string plain = r.f.add(nosudo, pw);
    std::string sudo = r.f.add(admin.name, pw, true, "password", "", true);
    std::string home = ::getpwnam(nosudo.c_str())->pw_dir;
    std::ofstream(fs::path(home) / ".thb-keep") << "keep";
    r.put("a.txt", "a");
    DeployConfig c;
    c.delete_extra = true;
    // Spelled as a home, or leading into one through a link; the login user's own home, another's, root's.
    fs::path to_home = make_link(r.base / "to-home", home);
    fs::path to_root = make_link(r.base / "to-root", "/root");
    // A plan refused for a home does not read it at all: nothing in it is opened by the plans' users (a
    // plan hashes what it lists). A run sweeps its own old temporaries from its target before it plans,
    // which reads the folder: only the plans are watched.
    OpensBy opens(home, {owner.uid, admin.uid});
    ASSERT_TRUE(opens.watching()) << "fanotify: " << std::strerror(errno);
    std::set<std::string> opened;
    // Only the throw-away test user's home is ever given to a run: a fault here must not reach /root.
    for (auto [server, target, run] : {std::tuple{plain, fs::path(home), true}, std::tuple{plain, fs::path(home + "/"), true},
                                       std::tuple{plain, to_home, true}, std::tuple{sudo, fs::path(home), true},
                                       std::tuple{sudo, to_root, false}}) {
        std::string project = r.project(server, target, c);
        opens.since();
        std::string why = error_of([&] { r.plan(project); });
        EXPECT_EQ(why.rfind("deleteExtra refused: " + target.string() + " is a home folder", 0), 0u) << why;
        opened.merge(opens.since());
        if (run) {
            EXPECT_EQ(r.run(project).second.back().phase, "failed");
        }
    }
    EXPECT_TRUE(opened.empty()) << "opened in the refused home: " << fmt::format("{}", fmt::join(opened, ", "));
    EXPECT_EQ(read_file(fs::path(home) / ".thb-keep"), "keep");
    EXPECT_FALSE(fs::exists(fs::path(home) / "a.txt"));

    // Without deleteExtra a home is an ordinary target, and a folder inside it takes deleteExtra.
    auto p = r.plan(r.project(plain, home));
    EXPECT_EQ(p.upload, std::vector<std::string>{"a.txt"});
    fs::path inside = fs::path(home) / ("thb-site-" + new_uuid().substr(0, 8));
    EXPECT_EQ(r.plan(r.project(plain, inside, c)).upload, std::vector<std::string>{"a.txt"});
    // The watch sees what the plans' users open there: a plan of the home without deleteExtra reads it.
    EXPECT_FALSE(opens.since().empty());
    fs::remove(fs::path(home) / ".thb-keep");
}

TEST(DeploySsh, NewFilesKeepTheirModeAndExistingFilesTheirs) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string pw = env("THB_SSH_PASSWORD");
    std::string nopw = env("THB_SSH_USER_NOPASSWD"), nosudo = env("THB_SSH_USER_NOSUDO");
    uid_t other = ::getpwnam(nosudo.c_str())->pw_uid;
    std::string sudo = r.f.add(nopw, pw, true, "password", "", true);
    std::string plain = r.f.add(nosudo, pw);
    r.put("run.sh", "#!/bin/sh\necho ran\n");
    ::chmod((r.local / "run.sh").c_str(), 0755);
    r.put("private", "p");
    ::chmod((r.local / "private").c_str(), 0600);
    r.put("kept", "new");
    r.put("foreign", "new");

    // Through root (the folder is root's) and directly (the login user's folder).
    for (auto [server, target] : {std::pair{sudo, r.remote("as-root")}, std::pair{plain, r.remote("direct", nosudo)}}) {
        std::ofstream(target / "kept") << "old";
        chown_to(target / "kept", nosudo);
        ::chmod((target / "kept").c_str(), 0604);
        // Root's file in the login user's folder: the login user may write it but cannot give it away.
        std::ofstream(target / "foreign") << "old";
        ::chmod((target / "foreign").c_str(), 0666);
        DeployConfig c;
        c.post_remote = {"./run.sh"};
        auto run = r.run(r.project(server, target, c));
        ASSERT_EQ(run.second.back(), ev("done", "4 uploaded, 0 deleted, 0 unchanged")) << target;
        EXPECT_EQ(mode_of(target / "run.sh"), 0755u);
        EXPECT_EQ(mode_of(target / "private"), 0600u);
        EXPECT_EQ(mode_of(target / "kept"), 0604u);
        EXPECT_EQ(owner_of(target / "kept"), other);
        EXPECT_EQ(read_file(target / "kept"), "new");
        EXPECT_EQ(mode_of(target / "foreign"), 0666u);
        EXPECT_EQ(owner_of(target / "foreign"), 0u);
        EXPECT_EQ(read_file(target / "foreign"), "new");
    }
}

TEST(DeploySsh, ARedeployOfALargeUnchangedTreeUploadsNothing) {
    TH_REQUIRE_RIG();
    Rig r;
    std::string nosudo = env("THB_SSH_USER_NOSUDO");
    std::string plain = r.f.add(nosudo, env("THB_SSH_PASSWORD"));
    // The server's listing past 8 MiB: the links it lists (in a folder the deploy leaves alone) take
    // 9 MiB, with paths near the longest a server takes, so that some thousands of them do it. Links
    // cost neither a hash on the server nor a file here, and the listing is read up to its last byte.
    for (int d = 0; d < 20; ++d)
        for (int i = 0; i < 15; ++i) {
            fs::path p = r.local / fmt::format("d{:02}/f{:02}.txt", d, i);
            fs::create_directories(p.parent_path());
            std::ofstream(p) << d << '/' << i;
        }
    fs::path target = r.remote("large");
    ASSERT_EQ(std::system(fmt::format("cp -a {}/. {}", r.local.str(), target.string()).c_str()), 0);
    fs::path deep = target / "links";
    for (int d = 0; d < 14; ++d) deep /= fmt::format("{:02}-{}", d, std::string(247, 'n'));
    fs::create_directories(deep);
    const std::string tail(200, 'l');
    const size_t each = (deep / fmt::format("00000-{}", tail)).lexically_relative(target).string().size() + 3;
    const size_t links = (9u << 20) / each + 1;
    for (size_t i = 0; i < links; ++i) fs::create_symlink("elsewhere", deep / fmt::format("{:05}-{}", i, tail));
    ASSERT_EQ(std::system(fmt::format("chown -R {} {}", nosudo, target.string()).c_str()), 0);
    DeployConfig c;
    c.delete_extra = true;
    c.excludes = {"links"};
    auto run = r.run(r.project(plain, target, c));
    EXPECT_EQ(run.second.back(), ev("done", "0 uploaded, 0 deleted, 300 unchanged"));
}

TEST(DeploySsh, RootPutsManyFilesInPlaceWithOneCommand) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    // The test's own login user: the server's log lines for it are this test's.
    LocalUser login(nullptr, pw);
    std::string server = r.f.add(login.name, pw, true, "password", "", true);
    r.limits.root_window = 100;
    // Names a shell would take apart, in the root and in folders of their own, among many plain ones;
    // a folder's files need not follow each other in the upload order ("a/b!x" < "a/b/c" < "a/b0").
    const std::vector<std::string> names = {"with blank",     "it's \"quoted\"", "$(touch pwned)", "-rf",
                                            "back\\slash",    "line\nfeed",      "bad\xff\xfe",    "`touch pwned`; x",
                                            "--help",         "*",               "-",              ".hidden",
                                            "sub dir/-n $(id)/f", "a/b!x",       "a/b/c",          "a/b0",
                                            "trailing\n",     "th_p0",           "a/-t/f"};
    for (const auto& n : names) r.put(n, "content of " + n);
    for (int i = 0; i < 400; ++i) r.put(fmt::format("many/f{:03}", i), std::to_string(i));
    // With the server's perl, and with the shell as on a server without one.
    for (const bool perl : {true, false}) {
        SCOPED_TRACE(perl ? "perl" : "shell");
        r.limits.root_perl = perl;
        fs::path target = r.remote(perl ? "batched" : "batched-shell");
        // A file of another user's keeps its owner and mode; a link in a file's place is replaced.
        fs::create_directories(target / "many");
        std::ofstream(target / "many/f007") << "old";
        chown_to(target / "many/f007", env("THB_SSH_USER_NOSUDO"));
        ::chmod((target / "many/f007").c_str(), 0640);
        fs::create_symlink(r.base / "sentinel", target / "-rf");
        std::string project = r.project(server, target);
        const size_t before = commands_of(login.name);
        auto [id, events] = r.run(project);
        ASSERT_EQ(events.back(), ev("done", std::to_string(names.size() + 400) + " uploaded, 0 deleted, 0 unchanged"))
            << events.back().message;
        // One command a few hundred files, not one a file.
        const size_t used = commands_of(login.name) - before;
        EXPECT_GT(used, 0u);
        EXPECT_LT(used, 30u);
        RecordProperty(perl ? "commands" : "commands_shell", static_cast<int>(used));
        for (const auto& n : names) EXPECT_EQ(read_file(target / n), "content of " + n) << n;
        for (int i = 0; i < 400; ++i) EXPECT_EQ(read_file(target / fmt::format("many/f{:03}", i)), std::to_string(i));
        EXPECT_EQ(owner_of(target / "many/f007"), ::getpwnam(env("THB_SSH_USER_NOSUDO").c_str())->pw_uid);
        EXPECT_EQ(mode_of(target / "many/f007"), 0640u);
        EXPECT_EQ(owner_of(target / "th_p0"), 0u);
        EXPECT_EQ(mode_of(target / "th_p0"), 0644u);
        EXPECT_FALSE(fs::is_symlink(target / "-rf"));
        EXPECT_EQ(read_file(r.base / "sentinel"), "keep");
        EXPECT_FALSE(fs::exists(target / "pwned"));
        EXPECT_FALSE(fs::exists(r.local / "pwned"));
        // Every file reported once, in order, and nothing of the run's own left on either side.
        std::vector<uint64_t> reported, want;
        for (const auto& e : events)
            if (e.phase == "upload") reported.push_back(e.current);
        for (uint64_t i = 1; i <= names.size() + 400; ++i) want.push_back(i);
        EXPECT_EQ(reported, want);
        auto plan = r.plan(project);
        EXPECT_TRUE(plan.upload.empty()) << plan.to_json().dump();
        EXPECT_TRUE(temporaries_below(target).empty());
        EXPECT_TRUE(staged_copies_of(login.name).empty());
    }
    r.limits.root_perl = true;

    // A sudo that reads its password from standard input: the command still has everything it needs.
    const std::string with_password = env("THB_SSH_USER_SUDO");
    std::string asks = r.f.add(with_password, pw, true, "password", "", true, std::nullopt, pw);
    TempDir few;
    for (const auto& n : {"line\nfeed", "-rf", "it's \"quoted\"", "sub dir/$(id)"}) {
        fs::create_directories((few / n).parent_path());
        std::ofstream(few / n) << "content of " << n;
    }
    fs::path second = r.remote("with-password");
    auto via = r.run(r.project(asks, second, {}, few.path()));
    ASSERT_EQ(via.second.back(), ev("done", "4 uploaded, 0 deleted, 0 unchanged")) << via.second.back().message;
    EXPECT_EQ(read_file(second / "sub dir/$(id)"), "content of sub dir/$(id)");
    EXPECT_EQ(owner_of(second / "line\nfeed"), 0u);
    EXPECT_TRUE(staged_copies_of(with_password).empty());
}

// Whatever the account's login shell, and whatever its start-up files print, a first deploy and a
// second one (a file changed, one added, one gone with deleteExtra) arrive whole on every route, and
// nothing of the program's text runs as the login shell's own commands in its home.
TEST(DeploySsh, EveryLoginShellDeploysWholeOnEveryRoute) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    struct Route {
        std::string name;
        bool through_sudo, perl;
    };
    // The routes where the server has perl, for every account; those where it has none as well for the
    // shells that read the program's text least like sh, with start-up files that print.
    const std::vector<Route> routes = {{"direct", false, true},
                                       {"through sudo", true, true},
                                       {"direct over SFTP", false, false},
                                       {"through sudo by the shell", true, false}};
    struct Account {
        std::string name;
        std::unique_ptr<LocalUser> user;
        std::string server;
        size_t routes = 2;
        TempDir local;
    };
    std::vector<std::unique_ptr<Account>> accounts;
    for (const LoginShell& shell : login_shells()) {
        if (shell.name == "dash") continue;  // the test server's own users have it
        for (const bool printing : {false, true}) {
            auto a = std::make_unique<Account>();
            a->user = std::make_unique<LocalUser>(nullptr, pw, shell.path);
            if (printing && !print_at_start(*a->user, shell)) continue;
            a->name = shell.name + (printing ? " printing" : "");
            if (printing && (shell.name == "fish" || shell.name == "tcsh")) a->routes = routes.size();
            write_as(*a->user, "import", "keep");
            a->server = r.f.add(a->user->name, pw, true, "password", "", true);
            accounts.push_back(std::move(a));
        }
    }
    // An account's routes one after the other, the accounts side by side.
    std::vector<std::thread> runs;
    for (auto& held : accounts) {
        runs.emplace_back([&, a = held.get()] {
            for (size_t n = 0; n < a->routes; ++n) {
                const Route& route = routes[n];
                SCOPED_TRACE(a->name + ", " + route.name);
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(a->local.path())) fs::remove_all(e.path(), ec);
                auto put = [&](const std::string& rel, const std::string& content) {
                    fs::create_directories((a->local / rel).parent_path());
                    std::ofstream(a->local / rel, std::ios::binary) << content;
                };
                put("index.html", "<h1>first</h1>\n");
                put("css/site.css", "body { margin: 0 }\n");
                put("it's here/a \"b\" $c!.txt", "odd\n");
                put("old.txt", "old\n");
                const fs::path target = r.remote(a->user->name + "-" + std::to_string(n),
                                                 route.through_sudo ? "" : a->user->name);
                DeployConfig c;
                c.delete_extra = true;
                const std::string project = r.project(a->server, target, c, a->local.path());
                deploy::DeployLimits lim = r.limits;
                lim.direct_perl = lim.root_perl = route.perl;
                for (int round = 0; round < 2; ++round) {
                    auto [id, events] = r.finish(deploy::start_deploy(r.f.st(), *r.f.sv, project, lim));
                    ASSERT_FALSE(events.empty());
                    EXPECT_EQ(events.back().phase, "done") << "round " << round << ": " << events.back().message;
                    EXPECT_EQ(files_below(target), files_below(a->local.path())) << "round " << round;
                    put("index.html", "<h1>second</h1>\n");
                    put("new/added.txt", "added\n");
                    fs::remove(a->local / "old.txt");
                }
                EXPECT_EQ(owner_of(target / "index.html"), route.through_sudo ? 0u : a->user->uid);
                EXPECT_EQ(files_below(home_of(*a->user)).at("import"), "keep");
            }
        });
    }
    for (auto& t : runs) t.join();
}

// A `perl` that is not the placer's own: a wrapper that prints a notice before it runs perl, one that
// fails or ends at once, one that says nothing. Only the placer's own words count: the log names only
// files that arrived, a folder in the way names its file, and a killed placer never ends a run
// "done"; a perl that cannot do the work leaves the files to the other route, direct or through sudo.
TEST(DeploySsh, AWrappedOrBrokenPerlNeverMiscountsAndLeavesTheFilesToTheOtherRoute) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    // The wrapper's folder, first on the login user's PATH (its ~/.bashrc) and on root's (sudo's).
    TempDir wrap;
    fs::permissions(wrap.path(), fs::perms(0755));
    LocalUser login(nullptr, pw, "/bin/bash", "",
                    wrap.str() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    write_as(login, ".bashrc", "export PATH=" + wrap.str() + ":$PATH\n", true);
    // Each start of the wrapper leaves a line in `ran`: the test checks that the run met it.
    std::ofstream(wrap / "ran").close();
    fs::permissions(wrap / "ran", fs::perms(0666));
    auto perl_is = [&](const std::string& body) {
        std::ofstream(wrap / "ran", std::ios::trunc).close();
        std::ofstream(wrap / "perl", std::ios::trunc) << "#!/bin/sh\necho >>" << quote((wrap / "ran").string()) << "\n"
                                                      << body << "\n";
        fs::permissions(wrap / "perl", fs::perms(0755));
    };
    auto met = [&] { return !read_file(wrap / "ran").empty(); };
    const std::string server = r.f.add(login.name, pw, true, "password", "", true);
    for (int i = 0; i < 12; ++i) r.put(fmt::format("w/f{:02}.txt", i), fmt::format("file {}\n", i));
    const std::string notice =
        "echo '42 packages can be upgraded.'; echo '7 of them are security updates.' >&2; printf '3 to remove'";

    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "through sudo");
        const std::string tag = direct ? "direct" : "sudo";
        // A folder in the way of the eleventh file.
        perl_is(notice + "\nexec /usr/bin/perl \"$@\"");
        fs::path target = r.remote("in-the-way-" + tag, direct ? login.name : "");
        fs::create_directories(target / "w/f10.txt");
        if (direct) sh("chown -R " + quote(login.name) + ": " + quote(target.string()));
        auto [id, events] = r.run(r.project(server, target));
        ASSERT_EQ(events.back().phase, "failed");
        EXPECT_EQ(r.record(id).summary.rfind("w/f10.txt: ", 0), 0u) << r.record(id).summary;
        std::string log = "plan: 12 upload, 0 delete, 0 unchanged\n";
        for (int i = 0; i < 10; ++i) {
            log += fmt::format("↑ w/f{:02}.txt\n", i);
            EXPECT_EQ(read_file(target / fmt::format("w/f{:02}.txt", i)), fmt::format("file {}\n", i));
        }
        EXPECT_EQ(r.record(id).log, log);
        EXPECT_TRUE(met());

        // A perl that cannot do the work: the files arrive by the other route.
        for (const std::string& broken : {std::string("echo 'garbage'; echo 'Segmentation fault' >&2; exit 3"),
                                          std::string("exit 0"), std::string("exec sleep 600")}) {
            SCOPED_TRACE(broken);
            perl_is(broken);
            target = r.remote("broken-" + tag + std::to_string(std::hash<std::string>()(broken)),
                              direct ? login.name : "");
            auto [done_id, done] = r.run(r.project(server, target));
            EXPECT_EQ(done.back(), ev("done", "12 uploaded, 0 deleted, 0 unchanged")) << done.back().message;
            EXPECT_EQ(files_below(target), files_below(r.local.path()));
            EXPECT_TRUE(met());
        }
    }

    // The placer killed in the middle of a large file, first in the upload order (the link to the
    // server holds what the program sends after its first 8 MiB): the run fails, names that file, and
    // names no file that did not arrive whole.
    perl_is(notice + "\nexec /usr/bin/perl \"$@\"");
    r.put("a-big.bin", std::string(32 << 20, 'b'));
    const fs::path target = r.remote("killed", login.name);
    HeldLink link(std::stoi(env("THB_SSH_PORT")));
    ASSERT_GT(link.port, 0);
    r.f.sv->disconnect_server(server);
    link.serve(r, server);
    link.stop_after(8u << 20, false);
    const std::string id = deploy::start_deploy(r.f.st(), *r.f.sv, r.project(server, target), r.limits);
    ASSERT_TRUE(link.reached()) << r.finish(id).second.back().message;
    ASSERT_TRUE(wait_until([&] { return arrived(true, target, login.name, "a-big.bin") >= (1u << 20); }));
    ASSERT_FALSE(r.ended(id)) << r.finish(id).second.back().message;
    sh("pkill -KILL -u " + quote(login.name) + " -x perl");
    link.release();
    auto [killed_id, killed] = r.finish(id);
    ASSERT_EQ(killed.back().phase, "failed") << killed.back().message;
    const std::string why = killed.back().message;
    EXPECT_EQ(why.rfind("a-big.bin: ", 0), 0u) << why;
    // Every upload told before the failure's own is on the server whole.
    std::vector<std::string> told;
    for (const auto& e : killed)
        if (e.phase == "upload") told.push_back(e.message);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), why.substr(0, why.find(": "))) << "the failed file is told last";
    for (size_t i = 0; i + 1 < told.size(); ++i) {
        EXPECT_EQ(read_file(target / told[i]), read_file(r.local / told[i])) << told[i];
    }
}

// An account that may not run commands (a nologin shell; sshd's ForceCommand internal-sftp) cannot
// deploy: the run fails at once, saying why.
TEST(DeploySsh, AnAccountThatRunsNoCommandsIsToldSo) {
    TH_REQUIRE_RIG();
    Rig r;
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser nologin(nullptr, pw, "/usr/sbin/nologin"), sftp_only(nullptr, pw, "/bin/bash");
    OwnSshd sshd(64, "Match User " + sftp_only.name + "\n  ForceCommand internal-sftp\n");
    const std::string a = r.f.add(nologin.name, pw), b = r.f.add(sftp_only.name, pw);
    sshd.serve(r.f, b);
    r.put("index.html", "hi");
    for (const auto& [server, user] : {std::pair{a, nologin.name}, std::pair{b, sftp_only.name}}) {
        const fs::path target = r.remote("no-commands-" + user, user);
        auto [id, events] = r.run(r.project(server, target));
        EXPECT_EQ(events.back().phase, "failed");
        EXPECT_NE(events.back().message.find("NO_REMOTE_COMMANDS"), std::string::npos) << events.back().message;
        EXPECT_FALSE(fs::exists(target / "index.html"));
    }
}
