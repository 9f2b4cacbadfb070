#include "tools/docker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "../core/core_fixtures.hpp"
#include "stand_in_path.hpp"
#include "../support/error_of.hpp"

using namespace th;
using th::test::error_of;

namespace {

// Members are built in the order declared, so state must stay above log_file, whose path lies in
// state's folder.
struct DockerFixture : ::testing::Test {
    test::StateFixture state;
    test::StandInPath path{{{"docker", "docker"}}};
    std::string log_file = (state.dir / "docker-argv.log").string();

    // The environment belongs to the whole process, so switches set by an earlier test would still
    // be on here.
    DockerFixture() {
        ::setenv("FAKE_DOCKER_LOG", log_file.c_str(), 1);
        ::unsetenv("FAKE_DOCKER_STATE");
        ::unsetenv("FAKE_DOCKER_EMPTY");
    }
    // When docker never ran there is no file to open and the result is "", which is how the tests
    // show that nothing was started.
    std::string argv_log() {
        std::ifstream in(log_file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::vector<ActivityEntry> activity() {
        auto db = state.st->db.lock();
        return query_activity(*db, 50, std::nullopt);
    }
};

}  // namespace

TEST_F(DockerFixture, ListsPassDockersRecordsOnAndSkipBadLines) {
    Json containers = tools::docker_list("containers");
    ASSERT_EQ(containers.size(), 2u);  // the broken line is left out
    EXPECT_EQ(containers[0]["Names"], "db");
    EXPECT_EQ(containers[0].begin().key(), "Command");  // docker's own key order
    EXPECT_EQ(containers[1]["State"], "exited");
    EXPECT_EQ(tools::docker_list("images")[0]["Repository"], "postgres");
    EXPECT_EQ(tools::docker_list("volumes")[0]["Name"], "pgdata");
    // Compared as a whole, so one run per list call is proved as well as the arguments.
    EXPECT_EQ(argv_log(),
              "ps -a --format {{json .}}\nimages --format {{json .}}\nvolume ls --format {{json .}}\n");

    ::setenv("FAKE_DOCKER_EMPTY", "1", 1);
    // No output gives an empty array, not null or an error.
    EXPECT_EQ(tools::docker_list("images"), Json::array());

    EXPECT_EQ(error_of([] { tools::docker_list("networks"); }), "unknown kind");
    ::setenv("FAKE_DOCKER_STATE", "down", 1);
    EXPECT_EQ(error_of([] { tools::docker_list("containers"); }),
              "DOCKER_UNAVAILABLE::Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
              "docker daemon running?");
    EXPECT_TRUE(activity().empty());
}

TEST_F(DockerFixture, BadTargetsRunNothing) {
    // 257 characters is one more than the longest accepted name; the bytes C3 A9 are a UTF-8 "é",
    // a letter outside ASCII.
    for (const std::string& target : std::vector<std::string>{"-x", "a b", std::string(257, 'a'), "caf\xC3\xA9", "", "a;rm -rf /", "a\nb"}) {
        EXPECT_EQ(error_of([&] { tools::docker_action(*state.st, "start", target); }), "invalid container: " + target);
    }
    // The target is checked before the action.
    EXPECT_EQ(error_of([&] { tools::docker_action(*state.st, "kill", "-x"); }), "invalid container: -x");
    EXPECT_EQ(error_of([&] { tools::docker_action(*state.st, "kill", "db"); }), "unknown action");
    // Must be read before the valid stop below, which does start docker.
    EXPECT_EQ(argv_log(), "");
    EXPECT_TRUE(activity().empty());
    // The longest name that passes.
    EXPECT_NO_THROW(tools::docker_action(*state.st, "stop", std::string(256, 'a')));
}

TEST_F(DockerFixture, ActionsAnswerBothStreamsAndLogAllButLogs) {
    EXPECT_EQ(tools::docker_action(*state.st, "logs", "db"), "log line 1 of db\nlog line 2 on stderr\n");
    EXPECT_TRUE(activity().empty());

    EXPECT_EQ(tools::docker_action(*state.st, "remove", "db"), "db\n");
    // The colon in an image id passes the same target check.
    EXPECT_EQ(tools::docker_action(*state.st, "remove-image", "sha256:0a1b2c3d4e5f"), "sha256:0a1b2c3d4e5f\n");
    // A failing action is no error of the command: docker's message is the answer.
    EXPECT_EQ(tools::docker_action(*state.st, "restart", "missing"),
              "Error response from daemon: No such container: missing\n");
    EXPECT_EQ(argv_log(), "logs --tail 300 db\nrm -f db\nrmi sha256:0a1b2c3d4e5f\nrestart missing\n");

    // Four commands ran but logs leaves no entry, so three remain, newest first: log[2] is the
    // remove and log[0] the failed restart.
    auto log = activity();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].message, "docker remove db");
    EXPECT_EQ(log[2].level, "success");
    EXPECT_EQ(log[2].category, "docker");
    EXPECT_EQ(log[1].message, "docker remove-image sha256:0a1b2c3d4e5f");
    EXPECT_EQ(log[0].message, "docker restart missing");
    EXPECT_EQ(log[0].level, "error");
    EXPECT_EQ(log[0].details, "Error response from daemon: No such container: missing\n");
}
