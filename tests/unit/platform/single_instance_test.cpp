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
#include <cstring>
#include <mutex>

#include "core/error.hpp"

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

}  // namespace

TEST(InstanceGuard, SecondLaunchForwardsArgsAndCwd) {
    TempDir t;
    fs::path dir = t.path / "app-1000";
    auto primary = InstanceGuard::claim_or_forward(dir, {{"th"}, "/"});
    ASSERT_NE(primary, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Inbox inbox;
    primary->listen([&](LaunchMessage m) { inbox.push(std::move(m)); });

    LaunchMessage second{{"/usr/bin/th", "--add", "rel/ü dir", "x\xff"}, "/work/somewhere"};
    EXPECT_EQ(InstanceGuard::claim_or_forward(dir, second), nullptr);
    EXPECT_EQ(InstanceGuard::claim_or_forward(dir, {{"th"}, "/"}), nullptr);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"/usr/bin/th", "--add", "rel/ü dir", "x\xEF\xBF\xBD"}));
    EXPECT_EQ(inbox.got[0].cwd, "/work/somewhere");
    EXPECT_EQ(inbox.got[1].args, std::vector<std::string>{"th"});

    // A connection that sends garbage is dropped; the guard keeps serving.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (dir / "sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::write(fd, "{not json", 9), 9);
        ::close(fd);
    }
    EXPECT_EQ(InstanceGuard::claim_or_forward(dir, {{"th", "third"}, "/"}), nullptr);
    ASSERT_TRUE(inbox.wait_for(3));
    EXPECT_EQ(inbox.got[2].args.back(), "third");

    // Once the primary is gone the next launch becomes primary.
    primary.reset();
    EXPECT_FALSE(fs::exists(dir / "sock"));
    EXPECT_NE(InstanceGuard::claim_or_forward(dir, {{"th"}, "/"}), nullptr);
}

// A later launch reads what the primary answers; a primary that is still starting (not yet
// listening) is waited for no longer than the launch's limit, and gets the message all the same.
TEST(InstanceGuard, ALaterLaunchReadsThePrimarysAnswer) {
    TempDir t;
    fs::path dir = t.path / "app";
    auto primary = InstanceGuard::claim_or_forward(dir, {{"th"}, "/"});
    ASSERT_NE(primary, nullptr);
    std::string answer = "stale";
    EXPECT_EQ(InstanceGuard::claim_or_forward(dir, {{"th", "early"}, "/"}, std::chrono::milliseconds(200), {}, &answer),
              nullptr);
    EXPECT_EQ(answer, "");

    Inbox inbox;
    primary->listen([&](LaunchMessage m) { inbox.push(std::move(m)); }, "where it runs");
    EXPECT_EQ(InstanceGuard::claim_or_forward(dir, {{"th", "late"}, "/"}, std::chrono::seconds(20), {}, &answer), nullptr);
    EXPECT_EQ(answer, "where it runs");
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.got[0].args.back(), "early");
    EXPECT_EQ(inbox.got[1].args.back(), "late");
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
        std::strcpy(a.sun_path, (dir / "sock").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    // The child takes the lock itself and becomes `sleep`, so the process killed is the holder.
    const std::string lock = (dir / "lock").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(126);
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait until the lock is really held (a launch then cannot become primary and times out).
    bool held = false;
    for (int i = 0; i < 400 && !held; ++i) {
        try {
            auto g = InstanceGuard::claim_or_forward(dir, {{"th"}, "/"}, std::chrono::milliseconds(0));
            g.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } catch (const AppError&) {
            held = true;
        }
    }
    ASSERT_TRUE(held);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto primary = InstanceGuard::claim_or_forward(dir, {{"th"}, "/"});
    ASSERT_NE(primary, nullptr);
    Inbox inbox;
    primary->listen([&](LaunchMessage m) { inbox.push(std::move(m)); });
    EXPECT_EQ(InstanceGuard::claim_or_forward(dir, {{"th", "--add", "/p"}, "/"}), nullptr);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].args.back(), "/p");
}

TEST(InstanceGuard, RefusesFolderItDoesNotOwnOrThatIsALink) {
    TempDir t;
    fs::path target = t.path / "real";
    fs::create_directory(target);
    fs::create_directory_symlink(target, t.path / "link");
    EXPECT_THROW(InstanceGuard::claim_or_forward(t.path / "link", {{"th"}, "/"}), AppError);

    // A folder of ours left open to others is closed again.
    fs::path loose = t.path / "loose";
    ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
    EXPECT_NE(InstanceGuard::claim_or_forward(loose, {{"th"}, "/"}), nullptr);
    struct stat st {};
    ::stat(loose.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    fs::path foreign = t.path / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(InstanceGuard::claim_or_forward(foreign, {{"th"}, "/"}), AppError);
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
