/*
 * Checks the git commands of a project against real repositories, and the status parser against
 * fixed text. GitEnv builds a bare remote and two clones that have moved apart, and registers one
 * of them as the project. The tests change that clone with the plain git helper, call the commands
 * by name, and compare the replies with the working tree, the remote and the activity table.
 * Replies that depend on the distance to the upstream rely on the order of steps in the GitEnv
 * constructor.
 */
#include "projects/git.hpp"

#include <gtest/gtest.h>

#include "core/proc.hpp"
#include "project_env.hpp"

using namespace th;
using namespace th::testing;

namespace {

// Runs git directly, not through the code under test, and returns its output. A failure is
// reported but does not stop the test. `args` must not be empty, because the message uses its
// first element.
std::string git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> full{"-c", "user.name=Tester", "-c", "user.email=t@example.com", "-c",
                                  "init.defaultBranch=main", "-c", "advice.detachedHead=false"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = run_with_timeout("git", full, dir, std::chrono::seconds(60));
    EXPECT_EQ(out.code, 0) << "git " << args[0] << ": " << out.err;
    return out.out;
}

// Adds only the named file, so other changes in the working tree stay out of the commit.
void commit_file(const fs::path& repo, const std::string& name, const std::string& text, const std::string& msg) {
    write_file(repo / name, text);
    git(repo, {"add", name});
    git(repo, {"commit", "-q", "-m", msg});
}

// A bare remote; "work" is a clone two commits ahead of and three behind its upstream.
struct GitEnv : ProjectEnv {
    fs::path remote = base / "remote.git", work = base / "work", other = base / "other";
    std::string id;
    // The order makes the numbers: both clones share "base", `other` pushes three commits, `work`
    // makes two of its own. The final fetch tells `work` about the three without merging them,
    // which gives ahead 2 and behind 3.
    GitEnv() : ProjectEnv("git") {
        git(base, {"init", "-q", "--bare", remote.string()});
        git(base, {"clone", "-q", remote.string(), work.string()});
        git(work, {"config", "user.name", "Tester"});
        git(work, {"config", "user.email", "t@example.com"});
        commit_file(work, "base.txt", "base\n", "base");
        // Pushing to `main` by name fixes the remote branch, so the upstream set next is there to
        // be found.
        git(work, {"push", "-q", "origin", "HEAD:main"});
        git(work, {"branch", "-q", "--set-upstream-to=origin/main"});
        git(base, {"clone", "-q", remote.string(), other.string()});
        for (int i = 1; i <= 3; ++i) commit_file(other, "o" + std::to_string(i), "x", "other " + std::to_string(i));
        git(other, {"push", "-q", "origin", "HEAD:main"});
        commit_file(work, "w1", "1", "work 1");
        commit_file(work, "w2", "2", "work 2");
        git(work, {"fetch", "-q"});
        id = add_project(work);
    }
    Json a(Json extra) {
        extra["projectId"] = id;
        return extra;
    }
};

}  // namespace

TEST(GitStatus, ParsesBranchLineAndEntries) {
    // A count that is missing from the brackets is 0. So is one without digits, or one such as
    // 99999999999 that does not fit an int; neither may throw.
    struct Case {
        std::string out;
        int ahead, behind;
    } cases[] = {
        {"## main...origin/main [ahead 2, behind 3]\n", 2, 3},
        {"## main...origin/main [behind 1]\n", 0, 1},
        {"## main\n", 0, 0},
        {"## main...origin/main [ahead 99999999999]\n", 0, 0},
        {"## main...origin/main [ahead ]\n", 0, 0},
    };
    for (const auto& c : cases) {
        auto s = projects::parse_status(c.out);
        EXPECT_EQ(s.ahead, c.ahead) << c.out;
        EXPECT_EQ(s.behind, c.behind) << c.out;
    }
    // A blank status letter becomes an empty string, and a carriage return at the end is dropped.
    // "ab" is too short and "abc" has no path after its third character, so both are skipped. The
    // quotes around a name are removed, but the escape inside it stays.
    auto s = projects::parse_status(" M src/a.rs\r\n?? new.txt\nR  old -> new\n?? \"q\\\"x.txt\"\nab\nabc\n");
    EXPECT_EQ(s.files.dump(),
              R"([{"index":"","path":"src/a.rs","worktree":"M"},{"index":"?","path":"new.txt","worktree":"?"},)"
              R"({"index":"R","path":"old -> new","worktree":""},{"index":"?","path":"q\\\"x.txt","worktree":"?"}])");
}

TEST(GitStatus, RealRepositories) {
    GitEnv env;
    write_file(env.work / "base.txt", "changed\n");
    // Git puts a name with a quote in quotes and escapes it, so this takes the parser's quoted
    // case through real output.
    write_file(env.work / "q\"uote.txt", "q");
    Json s = env.ok("git_status", env.a({}));
    EXPECT_EQ(s["isRepo"], true);
    EXPECT_EQ(s["ahead"], 2);
    EXPECT_EQ(s["behind"], 3);
    EXPECT_EQ(s["branch"], "main");
    EXPECT_EQ(s["hasRemote"], true);
    EXPECT_EQ(s["files"].dump(),
              R"([{"index":"","path":"base.txt","worktree":"M"},{"index":"?","path":"q\\\"uote.txt","worktree":"?"}])");

    // A folder outside any repository, a sub-folder of one, a repository without commits.
    auto plain = env.base / "plain", sub = env.work / "sub", fresh = env.base / "fresh";
    fs::create_directories(plain);
    write_file(sub / "f.txt", "f");
    git(env.base, {"init", "-q", fresh.string()});
    write_file(fresh / "a.txt", "a");
    env.add_project(plain, "plain", "plain");
    env.add_project(sub, "sub", "sub");
    env.add_project(fresh, "fresh", "fresh");
    // Outside a repository the reply has just this one key, so a caller must look at `isRepo`
    // before it reads the others.
    EXPECT_EQ(env.ok("git_status", Json{{"projectId", "plain"}}).dump(), R"({"isRepo":false})");
    EXPECT_EQ(env.ok("git_status", Json{{"projectId", "sub"}})["isRepo"], true);
    Json f = env.ok("git_status", Json{{"projectId", "fresh"}});
    // Without a commit there is no branch to report, so it is empty, yet the files are still
    // listed.
    EXPECT_EQ(f.dump(), R"({"ahead":0,"behind":0,"branch":"","files":[{"index":"?","path":"a.txt","worktree":"?"}],)"
                        R"("hasRemote":false,"isRepo":true})");
    // Status copes with a repository without commits, the log does not: git's own error comes back
    // behind the command's name.
    EXPECT_EQ(env.err("git_log", Json{{"projectId", "fresh"}, {"limit", 5u}}).rfind("git log: fatal: ", 0), 0u);
    EXPECT_EQ(env.err("git_status", Json{{"projectId", "none"}}), "project not found");
}

TEST(GitLog, LimitsAndEntries) {
    GitEnv env;
    // 510 more commits in one go through fast-import.
    std::string stream;
    for (int i = 0; i < 510; ++i) {
        // "data 4" counts the bytes of the message: `c`, one digit, `x` and the newline. Only the
        // first commit names a parent; the others follow on the same branch.
        stream += "commit refs/heads/main\ncommitter T <t@e> " + std::to_string(1700000000 + i) + " +0000\ndata 4\nc" +
                  std::to_string(i % 10) + "x\n" + (i == 0 ? "from HEAD\n" : "") + "\n";
    }
    // The placeholder is replaced by the full hash. `substr` drops the newline that git prints
    // after its 40 characters.
    stream.replace(stream.find("from HEAD"), 9, "from " + git(env.work, {"rev-parse", "HEAD"}).substr(0, 40));
    write_file(env.base / "stream", stream);
    // The limit is held between 1 and 500: 0 gives one entry, 10000 gives 500. That is why more
    // than 500 commits are needed.
    struct Case {
        unsigned limit;
        size_t want;
    } cases[] = {{0, 1}, {2, 2}, {40, 40}, {10000, 500}};
    // fast-import reads its standard input, which the runner closes: a shell redirection feeds it.
    auto fi = run_with_timeout("sh", {"-c", "git fast-import --quiet --force < ../stream && git reset -q --hard main"},
                               env.work, std::chrono::seconds(60));
    // fast-import moves the branch but not the working tree, so the reset is part of the same
    // command. Without these commits the counts below mean nothing, hence ASSERT.
    ASSERT_EQ(fi.code, 0) << fi.err;
    for (const auto& c : cases)
        EXPECT_EQ(env.ok("git_log", env.a({{"limit", c.limit}})).size(), c.want) << c.limit;

    commit_file(env.work, "sep", "s", std::string("has\x1f") + "separator");
    Json log = env.ok("git_log", env.a({{"limit", 2u}}));
    // Two commits are asked for and one comes back: the newest has the character 0x1F in its
    // message and is left out.
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [k, v] : log[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"author", "date", "hash", "message", "short"}));
    // The last imported commit has i = 509, and 509 % 10 = 9.
    EXPECT_EQ(log[0]["message"], "c9x");
    EXPECT_EQ(log[0]["hash"].get<std::string>().size(), 40u);
    EXPECT_EQ(env.err("git_log", env.a({{"limit", -1}})).rfind("invalid args `limit` for command `git_log`", 0), 0u);
    // 5000000000 is above 4294967295, the largest value of 32 bits. It is refused, not cut down.
    EXPECT_EQ(env.err("git_log", env.a({{"limit", 5000000000u}})),
              "invalid args `limit` for command `git_log`: invalid value: integer `5000000000`, expected u32");
}

TEST(GitCommands, BranchesDiffCommit) {
    GitEnv env;
    git(env.work, {"branch", "feature"});
    EXPECT_EQ(env.ok("git_branches", env.a({})).dump(),
              R"([{"current":false,"name":"feature"},{"current":true,"name":"main"}])");

    write_file(env.work / "base.txt", "changed\n");
    std::string diff = env.ok("git_diff", env.a({{"path", "base.txt"}, {"staged", false}}));
    EXPECT_NE(diff.find("+changed"), std::string::npos);
    // The change is not staged yet, so the staged diff is empty; after the `add` below it shows up
    // there.
    EXPECT_EQ(env.ok("git_diff", env.a({{"path", "base.txt"}, {"staged", true}})), "");
    git(env.work, {"add", "base.txt"});
    EXPECT_NE(env.ok("git_diff", env.a({{"path", "base.txt"}, {"staged", true}})).get<std::string>().find("+changed"),
              std::string::npos);
    // A leading hyphen would be taken for an option by git. The length 3 keeps the NUL inside the
    // last string.
    for (const std::string& bad : std::vector<std::string>{"-p", "--output=/tmp/x", std::string("a\0b", 3)})
        EXPECT_EQ(env.err("git_diff", env.a({{"path", bad}, {"staged", false}})), "invalid path");

    EXPECT_EQ(env.err("git_commit", env.a({{"message", " \n\t"}, {"paths", Json::array()}})), "EMPTY_MESSAGE");
    // One bad path refuses the whole commit, even though `base.txt` is fine. The later commit
    // still finds it uncommitted.
    EXPECT_EQ(env.err("git_commit", env.a({{"message", "m"}, {"paths", {"base.txt", "-A"}}})), "invalid path");
    // No paths: everything, deletions included, goes into the commit.
    fs::remove(env.work / "w1");
    write_file(env.work / "fresh.txt", "new");
    std::string out = env.ok("git_commit", env.a({{"message", "all of it\n\nbody"}, {"paths", Json::array()}}));
    EXPECT_NE(out.find("all of it"), std::string::npos);
    EXPECT_EQ(git(env.work, {"status", "--porcelain"}), "");
    // The message ends with its own newline and the log adds another, hence two at the end.
    EXPECT_EQ(git(env.work, {"log", "-1", "--format=%B"}), "all of it\n\nbody\n\n");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM activity WHERE level='success' AND category='git' AND "
                        "message='Commit: all of it\n\nbody'"),
              1);
    write_file(env.work / "only.txt", "1");
    write_file(env.work / "not.txt", "2");
    env.ok("git_commit", env.a({{"message", "only"}, {"paths", {"only.txt"}}}));
    // `only.txt` was untracked and is added by naming it, while `not.txt` stays out.
    EXPECT_EQ(git(env.work, {"status", "--porcelain"}), "?? not.txt\n");
    // With nothing changed in the named file git refuses the commit, and its error is passed on.
    EXPECT_EQ(env.err("git_commit", env.a({{"message", "nothing"}, {"paths", {"only.txt"}}})).rfind("git commit: ", 0), 0u);
}

TEST(GitCommands, Operations) {
    GitEnv env;
    // These are refused by the arguments alone. A null `arg` counts as missing, and names of
    // operations are case-sensitive.
    struct Refusal {
        Json args;
        std::string want;
    } refusals[] = {
        {{{"op", "checkout"}}, "branch required"},
        {{{"op", "new-branch"}, {"arg", nullptr}}, "branch required"},
        {{{"op", "discard"}}, "path required"},
        {{{"op", "checkout"}, {"arg", "-f"}}, "invalid path"},
        {{{"op", "discard"}, {"arg", "--"}}, "invalid path"},
        {{{"op", "Fetch"}}, "unknown git operation"},
    };
    for (auto& r : refusals) EXPECT_EQ(env.err("git_op", env.a(r.args)), r.want) << r.args.dump();

    auto ops = [&] { return env.count("SELECT COUNT(*) FROM activity WHERE category='git'"); };
    env.ok("git_op", env.a({{"op", "fetch"}}));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM activity WHERE level='info' AND message='git fetch' AND details=''"), 1);
    // Diverged: a fast-forward pull and a push both fail, and log nothing.
    EXPECT_EQ(env.err("git_op", env.a({{"op", "pull"}})).rfind("git pull: ", 0), 0u);
    EXPECT_EQ(env.err("git_op", env.a({{"op", "push"}})).rfind("git push: ", 0), 0u);
    // Still just the entry of the fetch: failed operations are not logged.
    EXPECT_EQ(ops(), 1);

    write_file(env.work / "base.txt", "dirty\n");
    env.ok("git_op", env.a({{"op", "stash"}}));
    EXPECT_EQ(read_file(env.work / "base.txt"), "base\n");
    env.ok("git_op", env.a({{"op", "stash-pop"}}));
    EXPECT_EQ(read_file(env.work / "base.txt"), "dirty\n");
    env.ok("git_op", env.a({{"op", "discard"}, {"arg", "base.txt"}}));
    EXPECT_EQ(read_file(env.work / "base.txt"), "base\n");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM activity WHERE message='git discard' AND details='base.txt'"), 1);

    env.ok("git_op", env.a({{"op", "new-branch"}, {"arg", "topic"}}));
    EXPECT_EQ(git(env.work, {"rev-parse", "--abbrev-ref", "HEAD"}), "topic\n");
    env.ok("git_op", env.a({{"op", "checkout"}, {"arg", "main"}}));
    // Drops the two local commits so that the branches no longer diverge. The pull then has
    // nothing to merge, and the push that follows is a fast-forward.
    git(env.work, {"reset", "-q", "--hard", "origin/main"});
    env.ok("git_op", env.a({{"op", "pull"}}));
    commit_file(env.work, "p", "p", "to push");
    env.ok("git_op", env.a({{"op", "push"}}));
    // Asks the remote itself, since the clone's own view would not prove that the commit arrived.
    EXPECT_EQ(git(env.remote, {"log", "-1", "--format=%s", "main"}), "to push\n");

    auto fresh = env.base / "fresh";
    fs::create_directories(fresh);
    env.add_project(fresh, "fresh", "fresh");
    // `init` has to work in a folder that is not a repository yet, and it takes no notice of
    // `arg`.
    env.ok("git_op", Json{{"projectId", "fresh"}, {"op", "init"}, {"arg", "ignored"}});
    EXPECT_TRUE(fs::is_directory(fresh / ".git"));
}
