// Tracked items, update checks and updates from the recorded source.
#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"
#include "install_env.hpp"

using namespace th;
using namespace th::testing;

// The skill is installed from branch stable while main has moved on to another commit. A check
// against main would report an update here, so "available" being false shows that the recorded
// branch is the one compared.
TEST(ExtUpdates, GitItemsCompareTheRecordedCommitWithTheirBranch) {
    InstallFixture f;
    auto work = f.make_repo("github/acme/pack", {{"README.md", "r"}});
    test::git_in(work, "checkout -q -b stable");
    f.commit(work, {{"skills/x/SKILL.md", skill_md("x")}});
    f.push(work, "github/acme/pack", "stable");
    test::git_in(work, "checkout -q main");
    f.commit(work, {{"other.md", "moves main"}});
    f.push(work, "github/acme/pack", "main");

    f.ok("ext_install", {{"kind", "skill"}, {"source", "https://github.com/acme/pack/tree/stable/skills/x"}});
    auto rec = ext::read_provenance(f.root / "skills/x");
    auto same = f.ok("ext_check_update", {{"kind", "skill"}, {"id", "x"}});
    EXPECT_EQ(same["available"], false) << same.dump();
    // The report shortens the commit to 12 characters; the provenance file keeps it whole.
    EXPECT_EQ(same["latest"], rec->sha.substr(0, 12));
    EXPECT_EQ(same["origin"], "git");
    EXPECT_EQ(same["note"], "");

    // Only a push to stable makes an update available. After it, the new file must be in place and
    // the recorded commit must have moved to the new head, or the next check would offer the same
    // update again.
    test::git_in(work, "checkout -q stable");
    f.commit(work, {{"skills/x/more.md", "new"}});
    f.push(work, "github/acme/pack", "stable");
    auto moved = f.ok("ext_check_update", {{"kind", "skill"}, {"id", "x"}});
    EXPECT_EQ(moved["available"], true);
    EXPECT_EQ(moved["latest"], f.head(work).substr(0, 12));

    auto reports = f.ok("ext_update", {{"kind", "skill"}, {"id", "x"}});
    EXPECT_EQ(reports[0]["id"], "x");
    EXPECT_TRUE(fs::exists(f.root / "skills/x/more.md"));
    EXPECT_EQ(ext::read_provenance(f.root / "skills/x")->sha, f.head(work));
    EXPECT_EQ(f.activity().front().message, "Updated skill x");

    // A source whose address no longer answers: the error is the note.
    auto p = *ext::read_provenance(f.root / "skills/x");
    p.source = "https://github.com/acme/gone";
    ext::write_provenance(f.root / "skills/x", p);
    auto gone = f.ok("ext_check_update", {{"kind", "skill"}, {"id", "x"}});
    EXPECT_EQ(gone["available"], false);
    EXPECT_EQ(gone["note"].get<std::string>().rfind("git ls-remote: ", 0), 0u) << gone.dump();
    // An unsupported address is also reported through the note, so the check itself still
    // succeeds.
    p.source = "ftp://x";
    ext::write_provenance(f.root / "skills/x", p);
    EXPECT_EQ(f.ok("ext_check_update", {{"kind", "skill"}, {"id", "x"}})["note"], "UNSUPPORTED_SOURCE");
}

// For an item installed from a folder, the hash of its content takes the place of a commit.
TEST(ExtUpdates, LocalItemsFollowTheirSourceFolder) {
    InstallFixture f;
    test::FixtureTree src{{"b/SKILL.md", skill_md("Beta")}, {"a/plugin.json", R"({"name":"Alpha"})"}};
    test::FixtureTree loose{{"SKILL.md", skill_md("loose")}};
    // The id comes from the name in the front matter, not from the source folder: b holds "Beta"
    // and is installed as beta.
    f.ok("ext_install", {{"kind", "skill"}, {"source", (src / "b").string()}});
    f.ok("ext_install", {{"kind", "plugin"}, {"source", (src / "a").string()}});
    f.ok("ext_install", {{"kind", "skill"}, {"source", loose.str()}});
    // Written straight to disk, this skill has no provenance, so it is missing from the three
    // tracked items and has nothing to check or update from.
    write_file(f.root / "skills/hand-made/SKILL.md", skill_md("hand"));

    auto tracked = f.ok("ext_tracked", Json::object());
    ASSERT_EQ(tracked.size(), 3u);
    EXPECT_EQ(tracked[0]["kind"], "plugin");
    EXPECT_EQ(tracked[1]["id"], "beta");
    EXPECT_EQ(tracked[2]["id"], "loose");
    EXPECT_EQ(tracked[1]["current"], ext::read_provenance(f.root / "skills/beta")->hash);

    auto fresh = f.ok("ext_check_update", {{"kind", "skill"}, {"id", "beta"}});
    EXPECT_EQ(fresh["note"], "source folder");
    EXPECT_EQ(fresh["available"], false);
    // One added file changes the source folder's hash, which is enough to offer an update.
    src.file("b/extra.md", "new");
    EXPECT_EQ(f.ok("ext_check_update", {{"kind", "skill"}, {"id", "beta"}})["available"], true);

    auto before = *ext::read_provenance(f.root / "skills/beta");
    // The pause lets the clock move on, so that `updated_at` can differ from the first install's;
    // `installed_at` must survive the update.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.ok("ext_update", {{"kind", "skill"}, {"id", "beta"}});
    auto after = *ext::read_provenance(f.root / "skills/beta");
    EXPECT_EQ(after.installed_at, before.installed_at);
    EXPECT_NE(after.updated_at, before.updated_at);
    EXPECT_EQ(after.hash, ext::hash_folder(src / "b"));
    EXPECT_TRUE(fs::exists(f.root / "skills/beta/extra.md"));

    // With the source folder gone, a check still succeeds and answers "manual", while an update
    // has nothing to copy and fails.
    fs::remove_all(src / "b");
    EXPECT_EQ(f.ok("ext_check_update", {{"kind", "skill"}, {"id", "beta"}})["note"], "manual");
    EXPECT_EQ(f.err("ext_update", {{"kind", "skill"}, {"id", "beta"}}), "SOURCE_NOT_FOUND");
    // The two commands use different codes for an item without provenance: NO_SOURCE from the
    // check and NO_SOURCE_INFO from the update.
    EXPECT_EQ(f.err("ext_check_update", {{"kind", "skill"}, {"id", "hand-made"}}), "NO_SOURCE");
    EXPECT_EQ(f.err("ext_update", {{"kind", "skill"}, {"id", "hand-made"}}), "NO_SOURCE_INFO");
    EXPECT_EQ(f.err("ext_update", {{"kind", "skill"}, {"id", "../x"}}), "ACCESS_DENIED::invalid extension id");
}
