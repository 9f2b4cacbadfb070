/*
 * Runs shell commands as jobs through the dispatcher and checks what comes back: output lines, the
 * exit event, activity entries and the processes left behind. A start returns a job id, and the
 * recorded events are then filtered by that id, so a test can wait for the end of its own job.
 * Tests about killing let the shell print its process id first, which proves that the job runs and
 * names the group to inspect. Since the log keeps past events, waiting for an exit that has
 * already been sent still succeeds.
 */
#include "tools/jobs.hpp"


#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "../projects/project_env.hpp"
#include "event_log.hpp"
#include "../support/processes.hpp"

using namespace th;
using namespace std::chrono_literals;
using th::test::JobEventLog;
using th::test::of_job;
using th::test::members_left;

namespace {

namespace fs = std::filesystem;

// Jobs through the dispatcher, as the page starts them.
struct JobsFixture : ::testing::Test {
    // The order of these members matters: home and events are built from env, and events is
    // destroyed before env, so it can still unsubscribe from a live state.
    th::testing::ProjectEnv env{"jobs"};
    fs::path home = env.base / "home";
    JobEventLog events{*env.state};

    JobsFixture() {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
    }

    // projectId is present even when it is null, while label and subdir are left out when not
    // given, so the tests cover both ways of saying nothing.
    static Json args(const std::string& command, std::optional<std::string> project,
                     std::optional<std::string> label, std::optional<std::string> subdir) {
        auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        Json a{{"command", command}, {"projectId", opt(project)}};
        // A missing label and a null one both mean "command".
        if (label) a["label"] = *label;
        if (subdir) a["subdir"] = *subdir;
        return a;
    }
    std::string run(const std::string& command, std::optional<std::string> project = std::nullopt,
                    std::optional<std::string> label = std::nullopt,
                    std::optional<std::string> subdir = std::nullopt) {
        return env.ok("job_run", args(command, project, label, subdir));
    }
    std::string run_error(const std::string& command, std::optional<std::string> project = std::nullopt,
                          std::optional<std::string> subdir = std::nullopt) {
        return env.err("job_run", args(command, project, std::nullopt, subdir));
    }
    bool cancel(const std::string& id) { return env.ok("job_cancel", Json{{"jobId", id}}).get<bool>(); }
    std::size_t running() { return env.subs.jobs.running(); }
    // A job that doesn't end within the default 60 seconds gives null and a failed expectation
    // that names the id, instead of hanging the test.
    Json wait_exit(const std::string& id) {
        Json e = events.wait_for("job-exit", of_job(id));
        EXPECT_FALSE(e.is_null()) << "no job-exit for " << id;
        return e;
    }
    std::vector<std::string> lines(const std::string& id, const std::string& stream) {
        std::vector<std::string> out;
        for (const auto& p : events.all("job-output", of_job(id)))
            if (p["stream"] == stream) out.push_back(p["data"]);
        return out;
    }
    // Entries come newest first and only from the tools category, so index 0 is the end of the
    // latest finished job and index 1 its start.
    std::vector<ActivityEntry> tools_activity() {
        auto db = env.state->db.lock();
        return query_activity(*db, 100, std::string("tools"));
    }
};

}  // namespace

TEST_F(JobsFixture, OutputLinesAndExitCodes) {
    struct Case {
        std::string command;
        std::vector<std::string> out;
        std::optional<int> code;
    };
    // A carriage return before the line feed is dropped, and a last line without a line feed gets
    // one, so 'a\r\nb' arrives as two lines that both end in a line feed. The byte 377 octal isn't
    // valid UTF-8 and becomes the three-byte replacement character. The text 00 shows that both
    // color variables are set to 0. A shell that kills itself has no exit code, which the exit
    // event carries as null.
    const std::vector<Case> cases = {
        {"printf 'a\\r\\nb'", {"a\n", "b\n"}, 0},
        {"printf '\\n\\n'", {"\n", "\n"}, 0},
        {"printf 'no final line feed'", {"no final line feed\n"}, 0},
        {"echo x; exit 3", {"x\n"}, 3},
        // The stream goes on after a line that is not UTF-8.
        {"printf 'ok\\n\\377bad\\nafter\\n'", {"ok\n", "\xEF\xBF\xBD" "bad\n", "after\n"}, 0},
        {"   echo leading spaces", {"leading spaces\n"}, 0},
        {"echo \"$FORCE_COLOR$CLICOLOR\"", {"00\n"}, 0},
        {"kill -9 $$", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = run(c.command);
        EXPECT_EQ(id.size(), 36u);
        auto exit = wait_exit(id);
        EXPECT_EQ(lines(id, "stdout"), c.out) << c.command;
        EXPECT_EQ(exit["code"], c.code ? Json(*c.code) : Json(nullptr)) << c.command;
        EXPECT_EQ(exit["cancelled"], false);
        // The payload keeps its key order, and jobId has to come first.
        EXPECT_EQ(exit.begin().key(), "jobId");
        // Every line arrives before the end.
        auto names = events.names(of_job(id));
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "job-exit");
    }
    // Newest first: the end entries of the two last cases.
    auto log = tools_activity();
    // Each job writes a start entry and an end entry. The start keeps the working folder in
    // details, the end keeps the command.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].message, "■ command: stopped");
    EXPECT_EQ(log[0].level, "error");
    EXPECT_EQ(log[0].details, "kill -9 $$");
    EXPECT_EQ(log[1].message, "▶ command: kill -9 $$");
    EXPECT_EQ(log[1].details, home.string());
    EXPECT_EQ(log[2].message, "■ command: exit 0");
    EXPECT_EQ(log[2].level, "success");
    // Read straight after the last exit event, so a job must leave the running count before that
    // event is sent.
    EXPECT_EQ(running(), 0u);
}

// An exit code other than 0 gives an entry of level error, and the given label replaces the
// default word in its message.
TEST_F(JobsFixture, ExitThreeIsAnErrorEntryAndStderrIsItsOwnStream) {
    auto id = run("echo out; echo err >&2; exit 3", std::nullopt, "build");
    auto exit = wait_exit(id);
    EXPECT_EQ(exit["code"], 3);
    EXPECT_EQ(lines(id, "stdout"), std::vector<std::string>{"out\n"});
    EXPECT_EQ(lines(id, "stderr"), std::vector<std::string>{"err\n"});
    auto log = tools_activity();
    EXPECT_EQ(log[0].message, "■ build: exit 3");
    EXPECT_EQ(log[0].level, "error");
}

TEST_F(JobsFixture, WorkingFolderAndLabels) {
    fs::create_directories(env.base / "proj" / "sub");
    env.add_project(env.base / "proj");

    // The empty label is kept as it is and not replaced by the default, hence the bare colon in
    // the start message.
    auto in_home = run("pwd", std::nullopt, "", "sub");  // subdir without a project has no effect
    wait_exit(in_home);
    EXPECT_EQ(lines(in_home, "stdout"), std::vector<std::string>{home.string() + "\n"});
    EXPECT_EQ(tools_activity()[1].message, "▶ : pwd");

    auto in_sub = run("pwd", "p1", std::nullopt, "sub");
    wait_exit(in_sub);
    EXPECT_EQ(lines(in_sub, "stdout"), std::vector<std::string>{(env.base / "proj" / "sub").string() + "\n"});

    auto in_root = run("pwd", "p1");
    wait_exit(in_root);
    EXPECT_EQ(lines(in_root, "stdout"), std::vector<std::string>{(env.base / "proj").string() + "\n"});
}

TEST_F(JobsFixture, RefusedStartsLeaveNoTrace) {
    fs::create_directories(env.base / "gone");
    env.add_project(env.base / "gone", "p2");
    // The folder exists while the project is added and is removed afterwards, so the failure comes
    // from the start of the job.
    fs::remove_all(env.base / "gone");
    fs::create_directories(env.base / "proj");
    env.add_project(env.base / "proj");

    EXPECT_EQ(run_error(" \t "), "empty command");
    EXPECT_EQ(run_error(""), "empty command");
    EXPECT_EQ(run_error("echo", "nope"), "project not found");
    EXPECT_NE(run_error("echo", "p1", "../x").find("path escapes root"), std::string::npos);
    EXPECT_NE(run_error("echo", "p2").find("project root not accessible"), std::string::npos);
    ::unsetenv("HOME");
    // Without a project the job would run in the home folder, so a missing HOME stops it. This
    // case is last because HOME stays unset from here on.
    EXPECT_EQ(run_error("echo"), "no home dir");
    EXPECT_TRUE(tools_activity().empty());
    EXPECT_EQ(running(), 0u);
}

TEST_F(JobsFixture, CancelKillsTheWholeGroup) {
    auto id = run("echo $$; sleep 300 & sleep 300", std::nullopt, "build");
    Json first = events.wait_for("job-output", of_job(id));
    ASSERT_FALSE(first.is_null());
    // The shell's process id doubles as the id of its process group, which the check for survivors
    // below uses. The group also holds two sleeps, one in the background and one in front.
    const int pgid = std::stoi(first["data"].get<std::string>());
    EXPECT_EQ(running(), 1u);

    EXPECT_TRUE(cancel(id));
    // The count drops as soon as cancel returns, before the test has waited for the exit event.
    EXPECT_EQ(running(), 0u);
    EXPECT_FALSE(cancel(id));  // already cancelled
    auto exit = wait_exit(id);
    EXPECT_EQ(exit["code"], nullptr);
    EXPECT_EQ(exit["cancelled"], true);
    EXPECT_EQ(members_left(pgid), std::vector<int>{});
    auto log = tools_activity();
    EXPECT_EQ(log[0].message, "■ build: stopped");
    // A cancelled job is logged as a warning, whereas a shell that killed itself is logged as an
    // error with the same word, stopped.
    EXPECT_EQ(log[0].level, "warning");

    // An unknown id gives false and no error.
    EXPECT_FALSE(cancel("never-started"));
}

TEST_F(JobsFixture, CancelEndsAJobWhoseEscapedChildHoldsThePipe) {
    // The escaped process is in a session of its own, out of reach of the group kill.
    auto id = run("setsid sh -c 'echo $$; exec sleep 300' & sleep 300");
    Json first = events.wait_for("job-output", of_job(id));
    ASSERT_FALSE(first.is_null());
    // exec keeps the process id, so the printed number is that of the sleep itself. The test needs
    // it to end that process by hand, as the cancel can't reach it.
    const int escaped = std::stoi(first["data"].get<std::string>());

    // The end comes within the wait's limit, long before the escaped child's own: it does not wait
    // for the pipe that child holds.
    EXPECT_TRUE(cancel(id));
    auto exit = wait_exit(id);
    EXPECT_EQ(exit["cancelled"], true);
    ::kill(escaped, SIGKILL);
}

TEST_F(JobsFixture, RunningJobsAreKilledWhenTheOwnerGoes) {
    auto id = run("echo $$; exec sleep 300");
    Json first = events.wait_for("job-output", of_job(id));
    ASSERT_FALSE(first.is_null());
    const int pgid = std::stoi(first["data"].get<std::string>());
    env.subs.jobs.stop_all();
    // Checked with no wait in between, so stop_all may return only once the group's processes are
    // gone.
    EXPECT_EQ(members_left(pgid), std::vector<int>{});
    EXPECT_EQ(wait_exit(id)["cancelled"], true);
}
