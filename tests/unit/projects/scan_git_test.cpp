#include "projects/scan_git.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "../support/fixture_tree.hpp"
#include "../support/git_fixture.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;
using th::test::git_in;
namespace fs = std::filesystem;

namespace {

// Puts `dir` in front of PATH for the life of the object.
class PathFront {
public:
    explicit PathFront(const fs::path& dir) {
        const char* old = std::getenv("PATH");
        old_ = old ? old : "";
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~PathFront() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

Json codes(const Json& warnings) {
    Json out = Json::array();
    for (const auto& w : warnings) out.push_back(w.contains("count") ? Json{w["code"], w["count"]} : w["code"]);
    return out;
}

}  // namespace

TEST(ScanGit, RepositoryStates) {
    FixtureTree t{{"README.md", "x\n"}};
    git_in(t.path(), "init -q -b trunk");
    // No commit yet: branch, log and rev-list fail and leave their keys out.
    EXPECT_EQ(collect_git_facts(t.path()), (Json{{"dirty", 1}, {"isRepo", true}}));

    git_in(t.path(), "add -A");
    git_in(t.path(), "commit -q -m one");
    Json clean = collect_git_facts(t.path());
    EXPECT_EQ(clean["dirty"], 0);
    EXPECT_EQ(clean["commits"], 1);
    EXPECT_EQ(clean["branch"], "trunk");
    EXPECT_FALSE(clean.contains("remote"));
    EXPECT_EQ(codes(build_warnings(t.path(), clean, {}, 0)), Json::array());

    // A sub-folder of a work tree is inside it too.
    fs::create_directories(t / "sub");
    EXPECT_EQ(collect_git_facts(t / "sub")["isRepo"], true);

    FixtureTree plain{{"readme.md", ""}, {".env", ""}};
    Json facts = collect_git_facts(plain.path());
    EXPECT_EQ(facts, (Json{{"isRepo", false}}));
    // Outside a work tree no check-ignore runs, so environment files never give env_not_ignored.
    EXPECT_EQ(codes(build_warnings(plain.path(), facts, {".env"}, 2)), (Json{"no_git", Json{"secrets_found", 2}}));

    // The README test takes the two names as the file system spells them: Readme.md is neither.
    FixtureTree mixed{{"Readme.md", ""}};
    EXPECT_EQ(codes(build_warnings(mixed.path(), facts, {}, 0)), (Json{"no_readme", "no_git"}));
}

TEST(ScanGit, EnvironmentFilesAskGitWithPathsTakenLiterally) {
    FixtureTree t{{".gitignore", ".env\n"}, {"-cfg/.env", ""}, {".env.local", ""}};
    git_in(t.path(), "init -q");
    Json git = collect_git_facts(t.path());
    // "-cfg/.env" would be read as an option without the "--" before it.
    EXPECT_EQ(codes(build_warnings(t.path(), git, {"-cfg/.env"}, 0)), (Json{"no_readme", Json{"uncommitted", 2}}));
    EXPECT_EQ(codes(build_warnings(t.path(), git, {"-cfg/.env", ".env.local"}, 0)),
              (Json{"no_readme", "env_not_ignored", Json{"uncommitted", 2}}));
}

TEST(ScanGit, MissingOrStuckGitGivesNothing) {
    FixtureTree t{{"README.md", ""}};
    git_in(t.path(), "init -q");
    {
        // A git that never answers: the run is cut off and counts as one that gave nothing.
        FixtureTree bin{{"git", "#!/bin/sh\nexec sleep 30\n"}};
        ::chmod((bin / "git").c_str(), 0755);
        PathFront front(bin.path());
        EXPECT_EQ(git_stdout({"status"}, t.path(), std::chrono::milliseconds(200)), std::nullopt);
    }
    {
        FixtureTree empty_bin;
        const char* old = std::getenv("PATH");
        std::string saved = old ? old : "";
        ::setenv("PATH", empty_bin.str().c_str(), 1);
        Json facts = collect_git_facts(t.path());
        ::setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(facts, (Json{{"isRepo", false}}));
    }
}
