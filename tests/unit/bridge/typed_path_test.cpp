#include "bridge/typed_path.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/served.hpp"

using namespace th;
using th::bridge::check_typed_path;

namespace {

// The error text a typed path gets, or "" when it passes.
std::string refusal(const std::string& path, bool directory) {
    try {
        check_typed_path(path, directory);
        return "";
    } catch (const AppError& e) {
        return fmt_app_error(e);
    }
}

}  // namespace

TEST(TypedPath, EachRefusalNamesWhatIsWrongAndThePath) {
    test::TempDir tmp;
    const std::string dir = (tmp / "proj").string();
    const std::string file = (tmp / "proj" / "main.go").string();
    const std::string fifo = (tmp / "pipe").string();
    std::filesystem::create_directories(dir);
    std::ofstream(file) << "package main\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool directory;
        std::string code;  // "" when the path is taken
    } cases[] = {
        {dir, true, ""},
        {dir + "/", true, ""},
        {file, false, ""},
        {tmp.str() + "/no such folder", true, "PATH_MISSING"},
        {tmp.str() + "/no such file.zip", false, "PATH_MISSING"},
        // a name under a file
        {file + "/x", true, "PATH_MISSING"},
        {file, true, "PATH_IS_FILE"},
        {dir, false, "PATH_IS_FOLDER"},
        // a pipe is neither, and is never opened (its opening would wait for a writer)
        {fifo, false, "PATH_NOT_FILE"},
        {fifo, true, "PATH_NOT_FILE"},
        {"proj", true, "PATH_NOT_ABSOLUTE"},
        {"~/proj", true, "PATH_NOT_ABSOLUTE"},
        {dir + std::string("\0x", 2), true, "PATH_INVALID"},
        {"/" + std::string(5000, 'a'), true, "PATH_INVALID"},
    };
    for (const auto& c : cases) {
        std::string want = c.code.empty() ? "" : c.code + "::" + c.path;
        EXPECT_EQ(refusal(c.path, c.directory), want) << c.path.substr(0, 80) << (c.directory ? " as a folder" : " as a file");
    }
}

// Run as the nobody user in a child process: the tests run as root, who reads everything.
TEST(TypedPath, AFolderOrFileThisProgramMayNotReadIsSaidSo) {
    test::TempDir tmp;
    const std::string open_dir = (tmp / "open").string();
    const std::string shut_dir = (tmp / "shut").string();
    const std::string shut_file = (tmp / "open" / "secret.txt").string();
    std::filesystem::create_directories(open_dir);
    std::filesystem::create_directories(shut_dir);
    std::ofstream(shut_file) << "x";
    ::chmod(tmp.str().c_str(), 0755);
    ::chmod(open_dir.c_str(), 0755);
    ::chmod(shut_dir.c_str(), 0700);
    ::chmod(shut_file.c_str(), 0600);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) out = "setuid failed";
        else
            out = refusal(shut_dir, true) + "\n" + refusal(shut_file, false) + "\n" + refusal(shut_dir + "/inner", true) + "\n" +
                  refusal(open_dir, true);
        ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, "PATH_UNREADABLE::" + shut_dir + "\nPATH_UNREADABLE::" + shut_file + "\nPATH_UNREADABLE::" + shut_dir +
                       "/inner\n");
}

// Another process turns the typed name from a file into a pipe and back, as fast as it can, while
// the page's dialog has it checked over and over (as many checks at once as the program runs tasks):
// each answer is the file or "not a file" at once, none waits on the pipe, and the program goes on
// answering its other commands.
TEST(TypedPath, ANameTurnedIntoAPipeUnderTheCheckHoldsNothing) {
    test::Served s;
    ASSERT_GT(s.port, 0) << s.line;
    const std::filesystem::path dir = s.dir / "typed";
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "swapped").string();
    const std::string as_file = (dir / ".file").string();
    const std::string as_pipe = (dir / ".pipe").string();
    std::ofstream(name) << "x";

    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char c;
        while (::read(stop[0], &c, 1) < 0) {
            if (::mkfifo(as_pipe.c_str(), 0600) == 0) ::rename(as_pipe.c_str(), name.c_str());
            int fd = ::open(as_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::close(fd), ::rename(as_file.c_str(), name.c_str());
        }
        ::_exit(0);
    }
    ::close(stop[0]);

    constexpr int kCallers = 12;
    constexpr int kCalls = 250;
    std::atomic<int> files{0}, pipes{0};
    std::vector<std::string> wrong(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            auto c = s.client();
            for (int k = 0; k < kCalls && wrong[i].empty(); ++k) {
                auto r = c.Post("/window/dialog_open?window=main", s.auth(), Json{{"typed", {name}}}.dump(),
                                "application/json");
                if (!r) {
                    wrong[i] = "no answer within a minute";
                } else if (r->status == 200 && Json::parse(r->body) == name) {
                    ++files;
                } else if (r->status == 400 && Json::parse(r->body) == "PATH_NOT_FILE::" + name) {
                    ++pipes;
                } else {
                    wrong[i] = std::to_string(r->status) + " " + r->body;
                }
            }
        });
    for (auto& t : callers) t.join();
    ::close(stop[1]);
    ::waitpid(swapper, nullptr, 0);

    for (const auto& w : wrong) EXPECT_EQ(w, "");
    EXPECT_GT(files.load(), 0);
    EXPECT_GT(pipes.load(), 0);
    // The program's tasks are all free again.
    EXPECT_EQ(s.post("/ipc/servers_list"), std::make_pair(200, Json::array()));
}
