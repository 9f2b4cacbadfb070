/*
 * Checks the helper that waits for an old process to end and then starts a new program, once with
 * an orderly end and once with a process that does not end by itself. Each test forks a child as
 * the old process and writes a small shell script as the new program, which leaves a file behind
 * that the test polls for.
 */
#include "platform/restart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}
}  // namespace

TEST(RestartHelper, StartsTheProgramOnlyAfterTheOldProcessEnded) {
    char tmpl[] = "/tmp/thb-restart-XXXXXX";
    fs::path dir = fs::path(mkdtemp(tmpl)) / "it's a \"dir\" $(x)";
    fs::create_directories(dir);

    // The process being replaced: it writes "ended" just before it exits, when the test lets it.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t old = fork();
    if (old == 0) {
        // The child must drop its own copy of the write end, or its read below would never see the
        // end of the pipe.
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        std::ofstream(dir / "ended") << "x";
        _exit(0);
    }
    close(gate[0]);

    // The "new program": records whether the old process had ended when it started, its arguments
    // and the variable handed to it.
    fs::path program = dir / "new program's";
    {
        std::ofstream s(program);
        s << "#!/bin/sh\n"
          << "d=$(dirname \"$0\")\n"
          << "if [ -e \"$d/ended\" ]; then w=after; else w=before; fi\n"
          << "echo \"$w $#|$1|$2|$THB_TEST_HANDED\" > \"$d/marker.tmp\" && mv \"$d/marker.tmp\" \"$d/marker\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);

    th::platform::spawn_restart_helper(old, {program, {"--data-dir", "a b $(x)"}, {{"THB_TEST_HANDED", "k'1"}}});
    // Handed to the new program only.
    EXPECT_EQ(getenv("THB_TEST_HANDED"), nullptr);
    EXPECT_FALSE(fs::exists(dir / "marker"));
    close(gate[1]);  // let the old process finish
    int status = 0;
    // An ended child stays a zombie, with its pid still in use, until its parent reaps it here.
    waitpid(old, &status, 0);

    for (int i = 0; i < 400 && !fs::exists(dir / "marker"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The old process ended first, two arguments arrived, and $(x) and the single quote came
    // through without a shell acting on them.
    EXPECT_EQ(slurp(dir / "marker"), "after 2|--data-dir|a b $(x)|k'1");
    fs::remove_all(dir.parent_path());
}

TEST(RestartHelper, GivesUpWaitingAfterTheLimit) {
    char tmpl[] = "/tmp/thb-restart-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    pid_t old = fork();
    if (old == 0) {
        pause();
        _exit(0);
    }
    fs::path program = dir / "prog";
    {
        std::ofstream s(program);
        s << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    // The child sleeps in pause, so the program can start only because the 200 ms limit runs out.
    th::platform::spawn_restart_helper(old, {program, {}, {}}, std::chrono::milliseconds(200));
    for (int i = 0; i < 400 && !fs::exists(dir / "ran"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(dir / "ran"));
    kill(old, SIGKILL);
    waitpid(old, nullptr, 0);
    fs::remove_all(dir);
}
