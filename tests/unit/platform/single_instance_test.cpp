#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "../support/unix_sockets.hpp"

using namespace th;
using namespace th::platform;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "thb-si-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LaunchMessage> got;
    void push(LaunchMessage m) {
        std::lock_guard lk(mu);
        got.push_back(std::move(m));
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() >= n; });
    }
};

// Delivers within a generous limit; what the primary answered goes to `answer` when given.
bool deliver(const fs::path& sock, const LaunchMessage& m, std::string* answer = nullptr,
             std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return deliver_launch(sock, m, answer, std::chrono::steady_clock::now() + wait) == th::platform::Delivery::Delivered;
}

}  // namespace

TEST(InstanceGuard, SecondLaunchForwardsArgsAndCwd) {
    TempDir t;
    fs::path dir = t.path / "app-1000";
    auto primary = InstanceGuard::claim(dir, "data-1");
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->socket(), dir / "data-1.sock");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held: nobody else gets it while it lives.
    EXPECT_EQ(InstanceGuard::claim(dir, "data-1"), nullptr);

    Inbox inbox;
    primary->listen([&](LaunchMessage m) {
        inbox.push(std::move(m));
        return std::string();
    });

    LaunchMessage second{{"/usr/bin/th", "--add", "rel/ü dir", "x\xff"}, "/work/somewhere"};
    EXPECT_TRUE(deliver(primary->socket(), second));
    EXPECT_TRUE(deliver(primary->socket(), {{"th"}, "/"}));
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"/usr/bin/th", "--add", "rel/ü dir", "x\xEF\xBF\xBD"}));
    EXPECT_EQ(inbox.got[0].cwd, "/work/somewhere");
    EXPECT_EQ(inbox.got[1].args, std::vector<std::string>{"th"});

    // A connection that sends garbage is dropped; the guard keeps serving.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, primary->socket().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::write(fd, "{not json", 9), 9);
        ::close(fd);
    }
    EXPECT_TRUE(deliver(primary->socket(), {{"th", "third"}, "/"}));
    ASSERT_TRUE(inbox.wait_for(3));
    EXPECT_EQ(inbox.got[2].args.back(), "third");

    // Once the primary is gone nobody listens there, and the next one gets the guard.
    const fs::path sock = primary->socket();
    primary.reset();
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(deliver(sock, {{"th"}, "/"}));
    EXPECT_NE(InstanceGuard::claim(dir, "data-1"), nullptr);
}

// A later launch reads what the primary answers; a primary that is still starting (not yet
// listening) is waited for no longer than the launch's limit, and gets the message all the same.
TEST(InstanceGuard, ALaterLaunchReadsThePrimarysAnswer) {
    TempDir t;
    auto primary = InstanceGuard::claim(t.path / "app", "x");
    ASSERT_NE(primary, nullptr);
    std::string answer = "stale";
    EXPECT_TRUE(deliver(primary->socket(), {{"th", "early"}, "/"}, &answer, std::chrono::milliseconds(200)));
    EXPECT_EQ(answer, "");

    Inbox inbox;
    primary->listen([&](LaunchMessage m) {
        const std::string what = m.args.back();
        inbox.push(std::move(m));
        return "answered " + what;
    });
    EXPECT_TRUE(deliver(primary->socket(), {{"th", "late"}, "/"}, &answer));
    EXPECT_EQ(answer, "answered late");
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.got[0].args.back(), "early");
    EXPECT_EQ(inbox.got[1].args.back(), "late");
}

// A primary that ends before it answers (it could not run after all) may never have read the
// message: the launch learns that it broke off, and is not told it was handed over.
TEST(InstanceGuard, APrimaryThatEndsWithoutAnsweringIsNoDelivery) {
    TempDir t;
    auto primary = InstanceGuard::claim(t.path / "app", "x");
    ASSERT_NE(primary, nullptr);
    const fs::path sock = primary->socket();
    auto waiting = std::async(std::launch::async, [&] {
        std::string answer;
        try {
            return deliver(sock, {{"th", "--add", "/lost"}, "/"}, &answer) ? "delivered: " + answer : "nobody";
        } catch (const AppError& e) {
            return "broke off: " + e.display();
        }
    });
    // Once the launch is connected (its socket and the one waiting to be accepted both name the
    // path), the primary goes without listening.
    auto connections = [&] { return th::test::sockets_named(sock); };
    for (int i = 0; i < 800 && connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(connections(), 2);
    primary.reset();
    EXPECT_EQ(waiting.get().rfind("broke off: ", 0), 0u);
}

namespace {

// A program frozen with its queue of launches full: a socket listening on `path` that accepts nothing,
// with as many connections waiting as its queue holds.
struct FullQueue {
    int fd = -1;
    std::vector<int> waiting;
    explicit FullQueue(const fs::path& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return;
        for (;;) {
            int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                break;
            }
            waiting.push_back(c);
        }
    }
    ~FullQueue() {
        for (int c : waiting) ::close(c);
        ::close(fd);
    }
};

}  // namespace

// A launch that waits for room in a frozen program's queue learns when that program ends, or another
// takes its place, so that it looks again for whoever holds the data folder now.
TEST(InstanceGuard, ALaunchWaitingOnAFullQueueLearnsThatItsProgramWent) {
    for (const bool replaced : {false, true}) {
        TempDir t;
        const fs::path dir = t.path / "app";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const fs::path sock = dir / "g.sock";
        auto frozen = std::make_unique<FullQueue>(sock);
        ASSERT_FALSE(frozen->waiting.empty());
        auto delivery = std::async(std::launch::async, [&] {
            return deliver_launch(sock, {{"th", "--add", "/p"}, "/"}, nullptr,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(20));
        });
        ASSERT_EQ(delivery.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // Killed: its socket file stays, nobody listens on it. Replaced: a new program, frozen as well,
        // listens at the same path.
        std::unique_ptr<FullQueue> next;
        if (replaced) {
            next = std::make_unique<FullQueue>(dir / "next.sock");
            ASSERT_EQ(::rename((dir / "next.sock").c_str(), sock.c_str()), 0);
        } else {
            frozen.reset();
        }
        EXPECT_EQ(delivery.get(), Delivery::Ended) << (replaced ? "replaced" : "killed");
    }
}

TEST(InstanceGuard, PrimaryKilledOutrightIsReplaced) {
    TempDir t;
    fs::path dir = t.path / "app";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // A dead primary: its lock was held by a process that is killed, its socket file stays behind.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (dir / "g.sock").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    EXPECT_FALSE(deliver(dir / "g.sock", {{"th"}, "/"}));
    // The child takes the lock itself and becomes `sleep`, so the process killed is the holder.
    const std::string lock = (dir / "g.lock").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(126);
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait until the lock is really held.
    bool held = false;
    for (int i = 0; i < 400 && !held; ++i) {
        auto g = InstanceGuard::claim(dir, "g");
        held = g == nullptr;
        g.reset();
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(held);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto primary = InstanceGuard::claim(dir, "g");
    ASSERT_NE(primary, nullptr);
    Inbox inbox;
    primary->listen([&](LaunchMessage m) {
        inbox.push(std::move(m));
        return std::string();
    });
    EXPECT_TRUE(deliver(primary->socket(), {{"th", "--add", "/p"}, "/"}));
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].args.back(), "/p");
}

TEST(InstanceGuard, RefusesFolderItDoesNotOwnOrThatIsALink) {
    TempDir t;
    fs::path target = t.path / "real";
    fs::create_directory(target);
    fs::create_directory_symlink(target, t.path / "link");
    EXPECT_THROW(InstanceGuard::claim(t.path / "link", "g"), AppError);

    // A folder of ours left open to others is closed again.
    fs::path loose = t.path / "loose";
    ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
    auto g = InstanceGuard::claim(loose, "g");
    EXPECT_NE(g, nullptr);
    struct stat st {};
    ::stat(loose.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A socket in a folder others may enter is never delivered to: anyone could have put it there.
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
    EXPECT_FALSE(deliver(g->socket(), {{"th"}, "/"}));
    g.reset();

    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    fs::path foreign = t.path / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(InstanceGuard::claim(foreign, "g"), AppError);
}

// Where the user's guard folder is another user's (or its guard is held), the guard lives in a new
// private folder, gone with it.
TEST(InstanceGuard, FallsBackToAPrivateFolderOfItsOwn) {
    TempDir t;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", t.path.c_str(), 1);
    const fs::path shared = instance_dir("thb-test");

    auto expect_own_folder = [&](std::unique_ptr<InstanceGuard> g) {
        ASSERT_NE(g, nullptr);
        const fs::path own = g->socket().parent_path();
        EXPECT_NE(own, shared);
        EXPECT_EQ(own.parent_path(), fs::path("/tmp"));
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        Inbox inbox;
        g->listen([&](LaunchMessage m) {
            inbox.push(std::move(m));
            return std::string();
        });
        EXPECT_TRUE(deliver(g->socket(), {{"th", "found"}, "/"}));
        EXPECT_TRUE(inbox.wait_for(1));
        g.reset();
        EXPECT_FALSE(fs::exists(own));
    };

    // Held in the shared folder.
    auto holder = InstanceGuard::claim_somewhere("thb-test", "g");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->socket(), shared / "g.sock");
    expect_own_folder(InstanceGuard::claim_somewhere("thb-test", "g"));
    holder.reset();

    // A file where the folder should be.
    fs::remove_all(shared);
    std::ofstream(shared) << "not a folder";
    expect_own_folder(InstanceGuard::claim_somewhere("thb-test", "g"));
    fs::remove(shared);

    if (::geteuid() == 0) {
        // Another user's folder of that name.
        ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
        expect_own_folder(InstanceGuard::claim_somewhere("thb-test", "g"));
    }
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(FolderLock, OneHolderThatSaysWhereItListens) {
    TempDir t;
    const fs::path data = t.path / "deep" / "data";
    // A folder that is not there is nobody's; it is made only when asked.
    EXPECT_EQ(FolderLock::try_take(data, false), nullptr);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(FolderLock::held(data));
    auto lock = FolderLock::try_take(data, true);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(FolderLock::held(data));
    EXPECT_EQ(FolderLock::try_take(data, true), nullptr);
    EXPECT_EQ(FolderLock::try_take(data, false), nullptr);
    EXPECT_EQ(recorded_socket(data), fs::path());
    lock->record("/run/user/1/app/g.sock");
    EXPECT_EQ(recorded_socket(data), fs::path("/run/user/1/app/g.sock"));
    lock->record("/tmp/x.sock");
    EXPECT_EQ(recorded_socket(data), fs::path("/tmp/x.sock"));

    // The next holder's record starts empty: the old one's is no longer true.
    lock.reset();
    EXPECT_FALSE(FolderLock::held(data));
    auto next = FolderLock::try_take(data, false);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(recorded_socket(data), fs::path());
}

TEST(InstanceGuard, DirUsesRuntimeFolderElseTmp) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/x", 1);
    EXPECT_EQ(instance_dir("com.tarnikhub.app"), fs::path("/run/user/x/com.tarnikhub.app-" + std::to_string(::geteuid())));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(instance_dir("com.tarnikhub.app"), fs::path("/tmp/com.tarnikhub.app-" + std::to_string(::geteuid())));
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
