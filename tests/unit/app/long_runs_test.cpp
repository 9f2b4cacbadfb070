// Long runs have threads of their own: with more of them in flight than the task pool has threads,
// quick commands and task commands still answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <unistd.h>

#include "../projects/project_env.hpp"

using namespace th;
using namespace std::chrono_literals;

TEST(LongRuns, QuickAndTaskCommandsAnswerWhileMoreLongRunsThanPoolThreadsSleep) {
    th::testing::ProjectEnv env("long");
    th::testing::write_file(env.base / "proj" / "a.txt", "x");
    env.add_project(env.base / "proj");

    // Registered only here: sleeps 30 s unless released, so the test never waits that long.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int sleeping = 0, answered = 0;
    env.d->registry().long_run("test_sleep", [&](AppState&, const Args&) -> Json {
        std::unique_lock lk(mu);
        ++sleeping;
        cv.notify_all();
        cv.wait_for(lk, 30s, [&] { return released; });
        --sleeping;
        return nullptr;
    });

    const int runs = int(env.state->exec.task_threads()) + 2;
    for (int i = 0; i < runs; ++i)
        ASSERT_TRUE(env.d->invoke("test_sleep", Json::object(), [&](bool, Json) {
            std::lock_guard lk(mu);
            ++answered;
            cv.notify_all();
        }));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return sleeping == runs; }));
    }

    EXPECT_TRUE(env.call("settings_all", Json::object()).first);
    Json list = env.ok("fs_list", Json{{"projectId", "p1"}, {"path", ""}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "a.txt");
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(sleeping, runs);  // every long run was still in flight meanwhile
        EXPECT_EQ(answered, 0);
        released = true;
    }
    cv.notify_all();
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return answered == runs; }));
}

// A long run answered a moment ago leaves its thread waiting for the next: runs one after another
// (a transfer per file) do not each start a thread, and runs side by side still each have their own
// (above).
TEST(LongRuns, RunsInTurnReuseThreads) {
    th::testing::ProjectEnv env("long-reuse");
    env.d->registry().long_run("test_tid", [](AppState&, const Args&) -> Json { return static_cast<long>(::gettid()); });
    std::set<long> tids;
    const int runs = 50;
    for (int i = 0; i < runs; ++i) tids.insert(env.ok("test_tid", Json::object()).get<long>());
    EXPECT_LE(tids.size(), 10u) << "a thread started for most runs";
}
