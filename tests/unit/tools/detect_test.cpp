#include "tools/detect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "stand_in_path.hpp"

using namespace th;
using namespace std::chrono_literals;

namespace {

// An unknown id fails the test but still hands back an empty object, so a caller that compares a
// field sees a mismatch and the remaining checks run.
Json by_id(const Json& list, const std::string& id) {
    for (const auto& t : list)
        if (t["id"] == id) return t;
    ADD_FAILURE() << "no entry " << id;
    return Json::object();
}

}  // namespace

TEST(ToolDetection, CatalogueOrderVersionsAndPackages) {
    test::TempDir meet;
    ::setenv("RENDEZVOUS_DIR", meet.str().c_str(), 1);
    ::setenv("FAKE_DOCKER_COMPOSE", "absent", 1);
    test::StandInPath path({{"docker", "docker"},
                            {"java", "java"},
                            {"go", "blank-lines"},
                            {"kubectl", "hang"},
                            // Each of these answers only while the other runs too.
                            {"bun", "rendezvous"},
                            {"deno", "rendezvous"}});

    // The 3 s limit has to end the wait for the hanging kubectl and still leave bun and deno time
    // to meet.
    Json tools = tools::detect_tools(3s);

    const std::vector<std::string> ids = {"git",   "docker", "docker-compose", "kubectl", "node",   "npm",
                                          "pnpm",  "yarn",   "bun",            "deno",    "rustc",  "cargo",
                                          "python", "pip",   "flutter",        "dart",    "java",   "gradle",
                                          "adb",   "go",     "dotnet",         "php",     "composer", "ssh",
                                          "terraform", "gh", "graphify"};
    // Stops the test on a different length, since the loop below uses one index for both lists.
    ASSERT_EQ(tools.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(tools[i]["id"], ids[i]);
    // Keys in sorted order.
    std::vector<std::string> keys;
    // Only the first entry's keys are walked; it stands for the rest.
    for (auto it = tools[0].begin(); it != tools[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"binary", "category", "homepage", "id", "install", "installed",
                                              "uninstall", "version"}));

    // The version is compared as a whole string, and a tool that isn't installed must report an
    // empty one, not null.
    struct Case {
        std::string id;
        bool installed;
        std::string version;
    };
    for (const auto& c : std::vector<Case>{
             {"docker", true, "Docker version 24.0.7, build afdd53b"},
             {"docker-compose", false, ""},                        // docker without its compose plugin
             {"java", true, "openjdk version \"21.0.2\" 2024-01-16"},  // from standard error
             {"go", true, "go version go1.22.0 linux/amd64"},        // after blank lines
             {"kubectl", false, ""},                               // still running at the limit
             {"bun", true, "bun 1.0"},                             // probes run side by side
             {"deno", true, "deno 1.0"},
             {"graphify", false, ""},
         }) {
        Json t = by_id(tools, c.id);
        EXPECT_EQ(t["installed"], c.installed) << c.id;
        EXPECT_EQ(t["version"], c.version) << c.id;
    }

    // Real programs of the machine are probed as they are.
    for (const std::string id : {"git", "ssh"}) EXPECT_EQ(by_id(tools, id)["installed"], true) << id;
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // machine's own version number open.
    EXPECT_EQ(by_id(tools, "git")["version"].get<std::string>().rfind("git version ", 0), 0u);
    // The id and the program that is run may differ: python is looked for as python3.
    EXPECT_EQ(by_id(tools, "python")["binary"], "python3");

    Json pnpm = by_id(tools, "pnpm");
    EXPECT_EQ(pnpm["install"], "npm install -g pnpm");
    EXPECT_EQ(pnpm["uninstall"], "npm uninstall -g pnpm");
    EXPECT_EQ(by_id(tools, "yarn")["install"], "npm install -g yarn");
    Json git = by_id(tools, "git");
    EXPECT_EQ(git["install"], "pkexec apt-get install -y git");
    EXPECT_EQ(git["uninstall"], "pkexec apt-get remove -y git");
    Json graphify = by_id(tools, "graphify");
    // Without a known package both commands are null, while the homepage is an empty string.
    EXPECT_EQ(graphify["install"], nullptr);
    EXPECT_EQ(graphify["uninstall"], nullptr);
    EXPECT_EQ(graphify["homepage"], "");
    // A missing tool keeps its command lines and its page.
    Json flutter = by_id(tools, "flutter");
    // Holds only where no flutter can be found on the PATH.
    EXPECT_EQ(flutter["installed"], false);
    EXPECT_NE(flutter["homepage"], "");
    // The package name need not match the id either.
    EXPECT_EQ(by_id(tools, "kubectl")["install"], "pkexec apt-get install -y kubernetes-client");
}
