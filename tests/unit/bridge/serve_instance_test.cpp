// One headless program per port and per data folder, and a restart after an update that nobody can
// step into: the built program, started as the user starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/instance.hpp"
#include "app/runtime.hpp"
#include "core/error.hpp"
#include "core/proc.hpp"
#include "platform/single_instance.hpp"
#include "../support/served.hpp"
#include "../support/unix_sockets.hpp"
#include "../support/waits.hpp"

using th::Json;
using th::test::EventReader;
using th::test::Served;
using th::test::ServeOptions;
namespace fs = std::filesystem;

namespace {

// The program started once more beside `s`, with `args` after --serve; its exit code and what it
// said. A program that is still running after a minute (it serves beside `s`) is stopped and fails.
th::ProcOutput second_program(const Served& s, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all = {"--serve"};
    all.insert(all.end(), args.begin(), args.end());
    try {
        return th::run_with_timeout((s.dir / "bin/tarnikhub").string(), all, std::nullopt, std::chrono::seconds(60), env);
    } catch (const th::AppError& e) {
        return {"", "still running after a minute: " + e.display(), std::nullopt};
    }
}

}  // namespace

TEST(ServeInstance, ASecondProgramOnTheSamePortOrDataFolderDoesNotServe) {
    Served first;
    ASSERT_GT(first.port, 0) << first.line;
    const std::string port = std::to_string(first.port);
    const std::string data = (first.dir / "data").string();

    // Another data folder, the same port: refused at once, whatever folder it names.
    char other[] = "/tmp/thb-serve-other-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    auto busy = second_program(first, {"--data-dir", std::string(other) + "/data", "--port", port});
    EXPECT_EQ(busy.code, 1) << busy.err;
    EXPECT_NE(busy.err.find("port " + port + " is in use"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.out.find("listening"), std::string::npos) << busy.out;
    // It did not even set up its data folder.
    EXPECT_FALSE(fs::exists(fs::path(other) / "data"));
    fs::remove_all(other);

    // The same data folder on any port: the folder after --add goes to the running program. A page
    // whose event stream is open but which has not yet asked for the pending folder may not have its
    // handler yet (it is loading): the folder waits for it as the pending folder.
    EventReader page(first, "main", "cli-add-folder");
    auto early = second_program(first, {"--data-dir", data, "--add", "/srv/while loading"});
    EXPECT_EQ(early.code, 0) << early.err;
    // (The program took the launch before it answered, so the folder is there by now.)
    EXPECT_EQ(first.post("/ipc/cli_take_pending"), std::make_pair(200, Json("/srv/while loading")));
    EXPECT_EQ(first.post("/ipc/cli_take_pending"), std::make_pair(200, Json(nullptr)));
    // Once it has taken what waited, it takes them as events; without a folder the second program
    // says why it does not start.
    auto handed = second_program(first, {"--data-dir", data, "--add", "  \"/srv/handed over\" "});
    EXPECT_EQ(handed.code, 0) << handed.err;
    EXPECT_NE(handed.out.find("already runs on the data folder " + data), std::string::npos) << handed.out;
    auto joined = std::async(std::launch::async, [&] { page.join(); });
    if (joined.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        first.post("/test/emit", {{"name", "cli-add-folder"}, {"payload", "nothing was handed over"}});
    joined.wait();
    EXPECT_EQ(page.events, (std::vector<std::pair<std::string, Json>>{{"cli-add-folder", "/srv/handed over"}}));
    auto refused = second_program(first, {"--data-dir", data});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.err.find("already runs on the data folder " + data), std::string::npos) << refused.err;
    // With a runtime folder of its own, or one whose guard folder cannot be used (a file of that name
    // stands there), the program is found through the data folder all the same.
    const fs::path runtime = first.dir / "runtime";
    fs::create_directories(runtime);
    std::ofstream(runtime / ("com.tarnikhub.app-" + std::to_string(geteuid()))) << "not a folder";
    auto unguarded = second_program(first, {"--data-dir", data}, {{"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_EQ(unguarded.code, 1) << unguarded.out;
    EXPECT_NE(unguarded.err.find("already runs on the data folder " + data + ": open the address it printed"),
              std::string::npos)
        << unguarded.err;

    // The first one still serves every request, with its own key.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(first.post("/ipc/app_info").first, 200);
}

namespace {

// A headless program on the data folder a desktop start would use, with a guard folder of the test's
// own; `desktop` starts the program as the user starts the desktop one, without a display.
struct HeadlessOnDesktopFolder {
    fs::path home;
    std::map<std::string, std::string> env;
    std::unique_ptr<Served> s;
    std::string exe;  // what the desktop launches start
    explicit HeadlessOnDesktopFolder(bool start = true) {
        char tmpl[] = "/tmp/thb-handover-XXXXXX";
        home = mkdtemp(tmpl);
        fs::create_directories(home / "run");
        env = {{"HOME", home.string()},
               {"XDG_DATA_HOME", (home / "share").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()}};
        exe = th::test::program_in(home / "bin");
        if (start) serve();
    }
    // Starts the headless program (a new one, once the last is stopped); it serves when s->port > 0.
    void serve() {
        s.reset();
        ServeOptions o;
        o.args = {"--data-dir", (home / "share/com.tarnikhub.app").string()};
        for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
        s = std::make_unique<Served>(o);
    }
    ~HeadlessOnDesktopFolder() {
        s.reset();
        fs::remove_all(home);
    }
    // `runtime`: the launch's runtime folder when it is not the program's; "-" for none at all.
    th::ProcOutput desktop(const std::vector<std::string>& args, const std::string& runtime = {}) const {
        auto launch_env = env;
        std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        if (runtime == "-") {
            launch_env.erase("XDG_RUNTIME_DIR");
            unset.push_back("XDG_RUNTIME_DIR");
        } else if (!runtime.empty()) {
            launch_env["XDG_RUNTIME_DIR"] = runtime;
        }
        try {
            return th::run_with_timeout(exe, args, std::nullopt, std::chrono::seconds(60), launch_env,
                                        std::chrono::milliseconds(10), unset);
        } catch (const th::AppError& e) {
            return {"", "still running after a minute: " + e.display(), std::nullopt};
        }
    }
};

}  // namespace

// A later launch on the data folder of a headless program: where no page listens, its folder waits
// for the next page, and a desktop launch, which finds no window to bring forward, is told where the
// program serves, without its key.
TEST(ServeInstance, ALaterLaunchIsToldWhereItRunsAndItsFolderIsKept) {
    HeadlessOnDesktopFolder h;
    Served& s = *h.s;
    ASSERT_GT(s.port, 0) << s.line;
    const std::string port = std::to_string(s.port);
    const std::string told = "TarnikHub already runs headless on port " + port + " of this machine (http://127.0.0.1:" +
                             port + "/, with the key it printed); its window cannot be brought forward from here";

    // Whatever runtime folder the launch has (the program's, another, none), it finds the program
    // through the data folder.
    fs::create_directories(h.home / "elsewhere");
    fs::permissions(h.home / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    for (const std::string& runtime : std::vector<std::string>{"", (h.home / "elsewhere").string(), "-"}) {
        auto plain = h.desktop({}, runtime);
        EXPECT_EQ(plain.code, 0) << runtime << ": " << plain.err;
        EXPECT_EQ(plain.err, told + "\n") << runtime;
        EXPECT_EQ(plain.out, "") << runtime;
    }

    // Two at once, with no page open: both are told, and both wait for the page.
    auto one = std::async(std::launch::async, [&] { return h.desktop({"--add", "/srv/one"}); });
    auto two = std::async(std::launch::async, [&] { return h.desktop({"--add", "/srv/two"}); });
    for (auto* f : {&one, &two}) {
        auto r = f->get();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.rfind(told + "; the folder /srv/", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(s.token), std::string::npos);
    }

    // One more, from a headless launch; the page that opens takes each once, in the order they came.
    auto handed = second_program(s, {"--data-dir", (h.home / "share/com.tarnikhub.app").string(), "--add", "/srv/kept"},
                                 h.env);
    EXPECT_EQ(handed.code, 0) << handed.err;
    std::vector<Json> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(s.post("/ipc/cli_take_pending").second);
    EXPECT_TRUE(taken == (std::vector<Json>{"/srv/one", "/srv/two", "/srv/kept", nullptr}) ||
                taken == (std::vector<Json>{"/srv/two", "/srv/one", "/srv/kept", nullptr}))
        << Json(taken);
    EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json(nullptr)));

    // A name that is not UTF-8 is refused by the later launch as by the first one, and reaches the
    // program neither as itself nor as another name; the next launch's folder is the first it gets.
    const fs::path odd = h.home / "caf\xff";
    fs::create_directories(odd);
    EventReader page(s, "main", "cli-add-folder");
    EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json(nullptr)));  // the page is ready
    auto refused = h.desktop({"--add", odd.string()});
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_EQ(refused.err.rfind("tarnikhub: --add: the folder name is not UTF-8 text, so it cannot be added: " +
                                    h.home.string() + "/caf\xef\xbf\xbd\n",
                                0),
              0u)
        << refused.err;
    auto after = h.desktop({"--add", "/srv/after"});
    EXPECT_EQ(after.code, 0) << after.err;
    auto joined = std::async(std::launch::async, [&] { page.join(); });
    if (joined.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        s.post("/test/emit", {{"name", "cli-add-folder"}, {"payload", "nothing was handed over"}});
    joined.wait();
    EXPECT_EQ(page.events, (std::vector<std::pair<std::string, Json>>{{"cli-add-folder", "/srv/after"}}));
    // Told to the page, so not kept for the next one.
    EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json(nullptr)));
}

// A launch that reached the program while it hung, and saw it end (kill -9, or SIGTERM) well after the
// launch began looking for it: nothing runs there any more, so the launch takes the data folder and
// serves with its own folder to add. The program's limits are shortened: it looks for a second and
// waits for an answer up to twenty. The hung program keeps the launch waiting once it reached it
// (connected to its guard): the program ends a while after that, however long the launch took to
// start.
TEST(ServeInstance, ALaunchWhoseHungProgramEndsServesWithItsFolder) {
    struct Case {
        int signal;
        int after_s;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {SIGKILL, 3, "/srv/killed soon"},
        {SIGTERM, 3, "/srv/ended soon"},
        {SIGKILL, 8, "/srv/killed late"},
        {SIGTERM, 8, "/srv/ended late"},
    };
    std::vector<std::future<std::string>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [c]() -> std::string {
            Served first;
            if (first.port <= 0) return c.folder + ": the first program did not serve: " + first.line;
            kill(first.pid, SIGSTOP);
            ServeOptions o;
            o.args = {"--data-dir", (first.dir / "data").string(), "--add", c.folder};
            o.env = {"THB_TEST_LAUNCH_LIMITS=1000,20000"};
            o.keep_output = true;
            auto launching = std::async(std::launch::async, [o] { return std::make_unique<Served>(o); });
            const fs::path guard = th::platform::recorded_socket(first.dir / "data");
            if (!th::test::wait_until([&] { return th::test::sockets_named(guard) >= 2; }))
                return c.folder + ": the launch never reached the hung program";
            std::this_thread::sleep_for(std::chrono::seconds(c.after_s));
            kill(first.pid, c.signal);
            // A stopped program takes SIGTERM once it goes on, as a service manager has it do.
            if (c.signal == SIGTERM) kill(first.pid, SIGCONT);
            auto launch = launching.get();
            if (launch->port <= 0) return c.folder + ": the launch did not serve: " + launch->line;
            auto taken = launch->post("/ipc/cli_take_pending");
            if (taken != std::make_pair(200, Json(c.folder))) return c.folder + ": took " + taken.second.dump();
            return "";
        }));
    }
    for (auto& r : runs) EXPECT_EQ(r.get(), "");
}

// Many launches at once against a frozen program, more than its queue of launches holds: each one
// ends by itself once its answer limit has passed, and says that the program does not answer.
TEST(ServeInstance, LaunchesAgainstAFrozenProgramEachEndWithTheirMessage) {
    Served first;
    ASSERT_GT(first.port, 0) << first.line;
    const std::string data = (first.dir / "data").string();
    kill(first.pid, SIGSTOP);
    std::vector<std::future<th::ProcOutput>> launches;
    for (int i = 0; i < 24; ++i)
        launches.push_back(std::async(std::launch::async, [&, i] {
            return second_program(first, {"--data-dir", data, "--test-hooks", "--add", "/srv/f" + std::to_string(i)},
                                  {{"THB_TEST_LAUNCH_LIMITS", "1000,3000"}});
        }));
    for (int i = 0; i < 24; ++i) {
        auto r = launches[i].get();
        EXPECT_EQ(r.code, 1) << i << ": " << r.err;
        EXPECT_NE(r.err.find("TarnikHub already runs on the data folder " + data), std::string::npos) << i << ": " << r.err;
        EXPECT_NE(r.err.find("/srv/f" + std::to_string(i)), std::string::npos) << i << ": " << r.err;
    }
    kill(first.pid, SIGCONT);
}

// Folders handed over before any page opens all wait for it, in the order they came, behind the first
// launch's own; past a limit a launch is refused and says so, and its folder is not taken.
TEST(ServeInstance, FoldersHandedOverBeforeAnyPageAllWaitInOrderUpToALimit) {
    ServeOptions o;
    o.args = {"--add", "/srv/own"};
    Served s(o);
    ASSERT_GT(s.port, 0) << s.line;
    const std::string data = (s.dir / "data").string();

    // Three at once, as a file manager starts them for three folders.
    std::vector<std::future<th::ProcOutput>> three;
    for (std::string f : {"/srv/a", "/srv/b", "/srv/c"})
        three.push_back(std::async(std::launch::async, [&, f] { return second_program(s, {"--data-dir", data, "--add", f}); }));
    for (auto& f : three) {
        auto r = f.get();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(" was handed to it"), std::string::npos) << r.out;
    }

    // Up to the limit (handed over from here: the launch's own code, at a fraction of a program's start).
    const std::size_t limit = th::app::PendingFolder::kLimit;
    std::vector<Json> more;
    for (std::size_t i = 4; i < limit; ++i) {
        const std::string f = "/srv/more " + std::to_string(i);
        ::testing::internal::CaptureStdout();
        auto claim = th::app::claim_data_folder({"tarnikhub", "--serve", "--data-dir", data, "--add", f}, data,
                                                th::app::Mode::Headless, th::app::Claim::IfThere);
        const std::string said = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(claim.proceed);
        ASSERT_EQ(claim.exit_code, 0) << said;
        more.push_back(f);
    }
    // One past it, headless and from the desktop: refused, in words that name the folder.
    auto refused = second_program(s, {"--data-dir", data, "--add", "/srv/one too many"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.err.find("the folder /srv/one too many was not handed to it"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("handed to it"), std::string::npos) << refused.out;
    ::testing::internal::CaptureStderr();
    auto desktop = th::app::claim_data_folder({"tarnikhub", "--add", "/srv/from the desktop"}, data,
                                              th::app::Mode::Desktop, th::app::Claim::HandOverOnly);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(desktop.proceed);
    EXPECT_EQ(desktop.exit_code, 1);
    EXPECT_NE(said.find("the folder /srv/from the desktop was not handed to it"), std::string::npos) << said;

    // The page takes them one a call: its own first, the three at once, the rest in order, then none.
    std::vector<Json> taken;
    for (std::size_t i = 0; i <= limit; ++i) taken.push_back(s.post("/ipc/cli_take_pending").second);
    ASSERT_EQ(taken.size(), limit + 1);
    EXPECT_EQ(taken[0], "/srv/own");
    std::vector<Json> at_once(taken.begin() + 1, taken.begin() + 4);
    std::sort(at_once.begin(), at_once.end());
    EXPECT_EQ(at_once, (std::vector<Json>{"/srv/a", "/srv/b", "/srv/c"}));
    EXPECT_EQ(std::vector<Json>(taken.begin() + 4, taken.end() - 1), more);
    EXPECT_EQ(taken.back(), nullptr);

    // With room again, a launch is taken.
    auto again = second_program(s, {"--data-dir", data, "--add", "/srv/one too many"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json("/srv/one too many")));
}

// A desktop launch without a display beside a headless one on the same data folder, started together:
// the launch that cannot run never holds the folder, so the headless program serves in every round.
TEST(ServeInstance, ALaunchWithoutADisplayTurnsNoHeadlessProgramAway) {
    constexpr int kRounds = 40;
    constexpr int kLanes = 4;  // side by side, each as a user of its own
    std::mutex mu;
    std::vector<std::string> failed;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane)
        lanes.emplace_back([&] {
            HeadlessOnDesktopFolder h(false);
            for (int round = 0; round < kRounds / kLanes; ++round) {
                auto desktop = std::async(std::launch::async, [&] { return h.desktop({}); });
                h.serve();
                const bool served = h.s->port > 0;
                const std::string line = h.s->line;
                auto d = desktop.get();
                h.s.reset();
                const bool told = (d.code == 1 && d.err.find("cannot open the display") != std::string::npos) ||
                                  (d.code == 0 && d.err.find("already runs headless") != std::string::npos);
                if (!served || !told) {
                    std::lock_guard lk(mu);
                    failed.push_back("headless: " + line + " / desktop (" + std::to_string(d.code.value_or(-1)) +
                                     "): " + d.err);
                }
            }
        });
    for (auto& t : lanes) t.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kRounds << " rounds:\n" << ::testing::PrintToString(failed);
}

// Where the user's guard folder in the runtime folder is another user's, the program keeps out of it
// and is found through its data folder all the same.
TEST(ServeInstance, AGuardFolderOfAnotherUserIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    char tmpl[] = "/tmp/thb-squatted-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    const fs::path run = home / "run";
    fs::create_directories(run);
    const fs::path squatted = run / ("com.tarnikhub.app-" + std::to_string(geteuid()));
    ASSERT_EQ(mkdir(squatted.c_str(), 0777), 0);
    ASSERT_EQ(chmod(squatted.c_str(), 0777), 0);
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
    const std::string data = (home / "data").string();
    fs::path own;
    {
        ServeOptions o;
        o.args = {"--data-dir", data};
        o.env = {"XDG_RUNTIME_DIR=" + run.string()};
        Served s(o);
        ASSERT_GT(s.port, 0) << s.line;
        EXPECT_TRUE(fs::is_empty(squatted));
        auto handed = second_program(s, {"--data-dir", data, "--add", "/srv/found"}, {{"XDG_RUNTIME_DIR", run.string()}});
        EXPECT_EQ(handed.code, 0) << handed.err;
        EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json("/srv/found")));
        EXPECT_TRUE(fs::is_empty(squatted));
        // It listens in a folder of its own, which its stopped program leaves behind for the test.
        own = th::platform::recorded_socket(data).parent_path();
        struct stat st {};
        ASSERT_EQ(lstat(own.c_str(), &st), 0) << own;
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (own.filename().string().starts_with("com.tarnikhub.app-")) fs::remove_all(own);
    fs::remove_all(home);
}

namespace {

// A system account of its own for the test's run, removed at the end.
struct ThrowAwayUser {
    std::string name = "thb-race-" + std::to_string(getpid());
    uid_t uid = 0;
    gid_t gid = 0;
    bool made = false;
    ThrowAwayUser() {
        auto r = th::run_with_timeout("useradd", {"-r", "-M", "-N", "-s", "/usr/sbin/nologin", name}, std::nullopt,
                                      std::chrono::seconds(60));
        const passwd* pw = getpwnam(name.c_str());
        made = r.code == 0 && pw != nullptr;
        if (made) uid = pw->pw_uid, gid = pw->pw_gid;
    }
    ~ThrowAwayUser() {
        if (made) th::run_with_timeout("userdel", {name}, std::nullopt, std::chrono::seconds(60));
    }
};

// A process of another user that tries to listen on 127.0.0.1:port over and over, and says so on its
// pipe once it does (then holds the port). Stopped by its pid.
struct PortSquatter {
    pid_t pid = -1;
    int said = -1;
    PortSquatter(uid_t uid, gid_t gid, int port) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here: the test runs threads.
            close(p[0]);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
            (void)!write(p[1], "u", 1);  // runs as the other user
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (;;) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                int one = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0) {
                    (void)!write(p[1], "L", 1);
                    for (;;) pause();
                }
                close(fd);
            }
        }
        close(p[1]);
        said = p[0];
    }
    // The next thing it said within `ms`: 'u' once it runs as the other user, 'L' once it listens.
    char next(int ms) const {
        pollfd p{said, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, ms) == 1 && read(said, &c, 1) == 1) return c;
        return 0;
    }
    bool still_trying() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    ~PortSquatter() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (said >= 0) close(said);
    }
};

// The pid of the running program started from `exe`, found by its command line; -1 when none.
pid_t program_started_from(const fs::path& exe) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline");
        std::string argv0;
        std::getline(in, argv0, '\0');
        if (argv0 == exe.string()) return pid_t(std::stoi(name));
    }
    return -1;
}

std::string environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The restart after an update: the new program is the same program, started by the old one.
TEST(ServeInstance, ARestartLeavesThePortToNoOtherUserAndTheKeyInNoEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    ThrowAwayUser other;
    ASSERT_TRUE(other.made) << "useradd failed";
    ServeOptions o;
    o.keep_output = true;
    Served s(o);
    ASSERT_GT(s.port, 0) << s.line;
    // The restarted program is nobody's child here: it is stopped by its pid, whatever the outcome.
    struct StopRestarted {
        fs::path exe;
        ~StopRestarted() {
            const pid_t pid = program_started_from(exe);
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            // Gone, or a zombie left to whoever reaps it: either has no command line any more.
            for (int i = 0; i < 600 && program_started_from(exe) == pid; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } stop_restarted{s.dir / "bin/tarnikhub"};

    // Another user's process waits for the port to come free, trying without a pause.
    PortSquatter squatter(other.uid, other.gid, s.port);
    ASSERT_EQ(squatter.next(30'000), 'u');
    EXPECT_EQ(squatter.next(200), 0) << "it got the port while the program served it";

    // Three restarts, each a new program started by the one before it.
    pid_t restarted = -1;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(s.post("/ipc/app_update_restart"), std::make_pair(200, Json(nullptr))) << "restart " << round;
        if (round == 0) {
            int status = s.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // The new program says where it listens: the same address, with the key the page holds.
        auto line = s.next_line(std::chrono::seconds(60));
        ASSERT_TRUE(line.has_value()) << "the program restarted " << round + 1 << " times said nothing";
        ASSERT_EQ(*line, s.line) << "restart " << round;
        const pid_t now = program_started_from(s.dir / "bin/tarnikhub");
        ASSERT_GT(now, 0);
        EXPECT_NE(now, restarted);
        restarted = now;
        // The page's next request with its key reaches the restarted program, never the other user.
        auto [st, info] = s.post("/ipc/app_info");
        EXPECT_EQ(st, 200);
        EXPECT_EQ(info["dataDir"], (s.dir / "data").string());
        EXPECT_EQ(squatter.next(0), 0) << "another user listened on the port during restart " << round;
        ASSERT_TRUE(squatter.still_trying());
    }

    // The key reached it on a descriptor: nothing of it in the environment that any process of the
    // user can read for the program's whole life.
    const std::string env = environment_of(restarted);
    EXPECT_FALSE(env.empty());
    EXPECT_EQ(env.find(s.token), std::string::npos);
}
