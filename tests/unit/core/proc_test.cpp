/*
 * Runs real programs through run_with_timeout and checks what comes back: both output streams, the
 * exit code, and an AppError when the program can't start or takes too long. Most tests go through
 * sh(), which has shell_command wrap a line for /bin/sh; the others name a program directly to
 * show that no shell is involved.
 */
#include "core/proc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "core_fixtures.hpp"
#include "../support/processes.hpp"

using namespace th;
using namespace std::chrono_literals;

namespace {

ProcOutput sh(const std::string& line, std::chrono::milliseconds limit = 30s,
              const std::optional<std::filesystem::path>& cwd = std::nullopt,
              const std::map<std::string, std::string>& env = {}) {
    auto argv = shell_command(line);
    // The first element is the program, the rest its arguments.
    return run_with_timeout(argv[0], {argv.begin() + 1, argv.end()}, cwd, limit, env);
}

}  // namespace

TEST(RunWithTimeout, CollectsBothStreamsAndTheExitCode) {
    auto r = sh("printf out; printf 'err\\n' >&2; exit 1");
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.code, 1);  // a failing program is no error of the runner
}

TEST(RunWithTimeout, InvalidUtf8BecomesReplacementCharacters) {
    // Three marks are expected: for the byte \377, for \303 with no valid byte after it, and for
    // \342\202, cut short by the end of the output.
    auto r = sh("printf 'a\\377b\\303(\\342\\202'");
    EXPECT_EQ(r.out,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST(RunWithTimeout, LargeOutputOnBothStreamsDoesNotStall) {
    // Each megabyte far exceeds a pipe's buffer. A runner that read stdout to its end first would
    // wait forever, as the shell would be stuck writing to stderr.
    auto r = sh("head -c 1000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(r.out, std::string(1000000, 'a'));
    EXPECT_EQ(r.err, std::string(1000000, 'b'));
    EXPECT_EQ(r.code, 0);
}

TEST(RunWithTimeout, StdinIsEmptyAndCwdAndEnvironmentApply) {
    test::TempDir dir;
    // cat returns at once only if stdin is at its end; otherwise it would run into the time limit.
    auto r = sh("cat; pwd; printf '%s' \"$THB_TEST_VAR\"", 30s, dir.path(), {{"THB_TEST_VAR", "x y"}});
    // canonical resolves symbolic links, which the temporary directory's path may contain.
    EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\nx y");
    EXPECT_EQ(r.code, 0);
}

TEST(RunWithTimeout, ArgumentsAreNotInterpretedByAShell) {
    auto r = run_with_timeout("printf", {"%s|", "a b", "$HOME", "*", "; echo no"}, std::nullopt, 30s);
    EXPECT_EQ(r.out, "a b|$HOME|*|; echo no|");
}

TEST(RunWithTimeout, SignalDeathHasNoCode) {
    // $$ is the shell itself, so it dies by the signal and never returns an exit code.
    auto r = sh("kill -9 $$");
    EXPECT_EQ(r.code, std::nullopt);
}

TEST(RunWithTimeout, MissingProgramNamesItAndTheOsError) {
    try {
        run_with_timeout("thb-no-such-program", {"--version"}, std::nullopt, 30s);
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Msg);
        EXPECT_EQ(e.display(), "thb-no-such-program: No such file or directory");
    }
}

TEST(RunWithTimeout, TimeOutKillsTheWholeProcessGroup) {
    // The second case closes both streams first, so only the wait for the process can notice the limit.
    // The pid is written once the background child runs, so a run that got that far has a group to kill.
    for (std::string start : {"", "exec >&- 2>&-; "}) {
        SCOPED_TRACE(start);
        test::TempDir dir;
        auto pidfile = dir / "pid";
        auto pgid = test::pid_before_limit([&](std::optional<std::chrono::milliseconds> limit) {
            // Removes the pid of an earlier attempt, so that it can't be taken for this one's.
            std::filesystem::remove(pidfile);
            try {
                // The shell's pid serves as the group id, so the runner must start it in a group
                // of its own. Both sleeps far outlast the limit, and killing the shell alone would
                // leave them running.
                sh(start + "sleep 300 & echo $$ > '" + pidfile.string() + "'; sleep 300", limit.value_or(300ms));
                ADD_FAILURE() << "expected a time-out";
            } catch (const AppError& e) {
                EXPECT_EQ(e.kind(), AppError::Kind::Msg);
                // Names the program that was started, /bin/sh, and not the line it ran.
                EXPECT_EQ(e.display(), "/bin/sh: timed out");
            }
            return test::pid_in(pidfile);
        });
        ASSERT_TRUE(pgid) << "the shell never got as far as writing its pid";
        std::vector<int> left = test::members_left(*pgid);
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) left in the group";
    }
}

TEST(ShellCommand, RunsTheLineThroughSh) {
    EXPECT_EQ(shell_command("echo a && echo b"),
              (std::vector<std::string>{"/bin/sh", "-c", "echo a && echo b"}));
    // The && works because the line reaches sh as one single argument.
    EXPECT_EQ(sh("echo a && echo b").out, "a\nb\n");
}
