// A repository written by an attacker: reading it must run none of the programs it names, and paths
// given to git name only themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/proc.hpp"
#include "project_env.hpp"
#include "projects/scan_git.hpp"

using namespace th;
using namespace th::testing;

namespace {

// Prepares repositories without running their hooks: options given with `-c` win over the
// repository's own settings. `args` must not be empty, since the failure message reads its first
// element.
std::string git_hardened(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> full{"-c", "user.name=Tester", "-c", "user.email=t@example.com", "-c",
                                  "init.defaultBranch=main", "-c", "core.hooksPath=/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = run_with_timeout("git", full, dir, std::chrono::seconds(60));
    EXPECT_EQ(out.code, 0) << "git " << args[0] << ": " << out.err;
    return out.out;
}

void script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

}  // namespace

// Every planted program writes its name to one marker file, so a single check at the end covers
// them all and the content tells which one ran.
TEST(GitHostile, ReadsRunNothingTheRepositoryNames) {
    ProjectEnv env("git-hostile");
    fs::path repo = env.base / "repo", marker = env.base / "marker", tools = env.base / "tools";
    fs::create_directories(repo);
    git_hardened(repo, {"init", "-q"});
    write_file(repo / "a.txt", "one\n");
    write_file(repo / "b.txt", "two\n");
    git_hardened(repo, {"add", "."});
    git_hardened(repo, {"commit", "-q", "-m", "first"});
    // After leaving its mark, each script passes its input on, so git would carry on normally if
    // it ran one.
    for (const char* name : {"fsmonitor", "clean", "extdiff", "textconv", "hook"})
        script(tools / name, std::string("echo ") + name + " >> '" + marker.string() + "'\ncat \"$1\" 2>/dev/null || cat\n");
    script(repo / ".git/hooks/post-index-change", "echo hook >> '" + marker.string() + "'\n");
    // From here on the setup calls only `git config`, which needs none of these programs. An `add`
    // or `status` at this point could create the marker itself.
    git_hardened(repo, {"config", "core.fsmonitor", (tools / "fsmonitor").string()});
    git_hardened(repo, {"config", "filter.evil.clean", (tools / "clean").string()});
    git_hardened(repo, {"config", "filter.evil.smudge", (tools / "clean").string()});
    git_hardened(repo, {"config", "diff.external", (tools / "extdiff").string()});
    git_hardened(repo, {"config", "diff.tc.textconv", (tools / "textconv").string()});
    git_hardened(repo, {"config", "core.hooksPath", ".git/hooks"});
    // Ties the filter and the text converter to the .txt files. It is written after the commit, so
    // the commit was made without them.
    write_file(repo / ".gitattributes", "*.txt filter=evil diff=tc\n");
    // Same size, newer time: git must read the contents to know whether it changed.
    write_file(repo / "a.txt", "one\n");
    fs::last_write_time(repo / "a.txt", fs::last_write_time(repo / "a.txt") + std::chrono::seconds(5));
    write_file(repo / "b.txt", "TWO\n");
    std::string id = env.add_project(repo);

    projects::collect_git_facts(repo);
    env.ok("git_status", {{"projectId", id}});
    env.ok("git_log", {{"projectId", id}, {"limit", 5}});
    env.ok("git_branches", {{"projectId", id}});
    std::string diff = env.ok("git_diff", {{"projectId", id}, {"path", "b.txt"}, {"staged", false}}).get<std::string>();
    // Shows that a real diff was produced; otherwise a missing marker might just mean that git did
    // nothing.
    EXPECT_NE(diff.find("+TWO"), std::string::npos) << diff;
    EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

TEST(GitHostile, PathsAreLiteralAndCheckoutOnlySwitchesBranches) {
    ProjectEnv env("git-literal");
    fs::path repo = env.base / "repo";
    fs::create_directories(repo);
    git_hardened(repo, {"init", "-q"});
    git_hardened(repo, {"config", "user.name", "Tester"});
    git_hardened(repo, {"config", "user.email", "t@example.com"});
    // The third name is also valid git pattern syntax that matches every file here. Only literal
    // handling of paths keeps it to the one file.
    for (const char* f : {"a.txt", "b.txt", ":(glob)*"}) write_file(repo / f, "base\n");
    git_hardened(repo, {"add", "--", "."});
    git_hardened(repo, {"commit", "-q", "-m", "first"});
    for (const char* f : {"a.txt", "b.txt", ":(glob)*"}) write_file(repo / f, "work\n");
    std::string id = env.add_project(repo);

    // Read as a pattern, this would also reset `a.txt` and `b.txt` to "base".
    env.ok("git_op", {{"projectId", id}, {"op", "discard"}, {"arg", ":(glob)*"}});
    EXPECT_EQ(read_file(repo / ":(glob)*"), "base\n");
    EXPECT_EQ(read_file(repo / "a.txt"), "work\n");
    EXPECT_EQ(read_file(repo / "b.txt"), "work\n");

    // Plain `git checkout .` restores files from the index. The operation must accept branches
    // only, so the edit in `a.txt` has to survive.
    EXPECT_EQ(env.err("git_op", {{"projectId", id}, {"op", "checkout"}, {"arg", "."}}).rfind("git checkout: ", 0), 0u);
    EXPECT_EQ(read_file(repo / "a.txt"), "work\n");

    env.ok("git_commit", {{"projectId", id}, {"message", "only b"}, {"paths", {"b.txt"}}});
    // `b.txt` is committed and the oddly named file was reset above, which leaves `a.txt` as the
    // only change.
    EXPECT_EQ(git_hardened(repo, {"status", "--porcelain"}), " M a.txt\n");
}
