/*
 * Checks that a path given relative to a project, or as absolute text, resolves to a place inside
 * that project or is refused with an exact message. Tree lays out a project with links that lead
 * inside, outside, nowhere and back to themselves. The tables feed resolve_within_root with
 * accepted and refused paths, and later tests cover root aliases, the way back to a relative path
 * and the lookup by project id. No case changes a file, as the functions only work out paths.
 */
#include "projects/paths.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "project_env.hpp"

using namespace th;
using namespace th::projects;
using namespace th::testing;

namespace {

// base/app is the project; base/outside holds a sentinel that no attack may reach.
struct Tree {
    // base must stay declared first, because app and outside are built from it. make_temp_dir
    // returns a canonical path, so the expected values can be compared directly with resolved
    // ones.
    fs::path base = make_temp_dir("paths");
    fs::path app = base / "app";
    fs::path outside = base / "outside";
    Tree() {
        write_file(app / "README.md", "readme");
        write_file(app / "src" / "a.txt", "a");
        write_file(outside / "sentinel.txt", "keep me");
        fs::create_directory_symlink(outside, app / "link_out");
        fs::create_symlink(outside / "sentinel.txt", app / "file_link_out");
        fs::create_directory_symlink(app / "src", app / "link_in");
        fs::create_symlink(base / "nowhere", app / "dangling");
        // A link to itself can never be resolved, and the tests expect it to be reported like a
        // link whose target is missing.
        fs::create_symlink(app / "loop", app / "loop");
    }
    ~Tree() { fs::remove_all(base); }
};

// Turns either outcome into text for one comparison. A path that is wrongly accepted gives
// "accepted " and the place it led to, so the failure message shows where it went.
std::string denial(const fs::path& root, const std::string& rel, LastLink last = LastLink::Follow) {
    try {
        auto p = resolve_within_root(root, rel, last);
        return "accepted " + p.string();
    } catch (const AppError& e) {
        return e.display();
    }
}

}  // namespace

TEST(PathConfinement, AcceptsPathsInsideTheProject) {
    Tree t;
    struct Case {
        std::string rel;
        fs::path want;
    } cases[] = {
        {"", t.app},
        {".", t.app},
        {"src/../README.md", t.app / "README.md"},
        {"src/", t.app / "src"},
        {"src", t.app / "src"},
        {"src\\a.txt", t.app / "src" / "a.txt"},
        {(t.app / "src" / "a.txt").string(), t.app / "src" / "a.txt"},
        {"link_in/a.txt", t.app / "src" / "a.txt"},
        {"new/deep/file.txt", t.app / "new" / "deep" / "file.txt"},
        {"src/a.txt/below", t.app / "src" / "a.txt" / "below"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_within_root(t.app, c.rel), c.want) << c.rel;
    }
    // The root as the page may have stored it (with a trailing separator and a "." part).
    EXPECT_EQ(resolve_within_root(t.app.string() + "/./", "src"), t.app / "src");
}

TEST(PathConfinement, RefusesEveryWayOut) {
    Tree t;
    const std::string out = " is outside the project folder";
    // The climb is counted on the written parts, before links are looked at. For
    // link_in/../../outside the depth goes 1, 0, -1 and the path is refused; ../app/src/a.txt is
    // refused too, although it would come back into the project. Paths that leave by an absolute
    // name or a link are reported by the place they resolve to. The two NUL cases pass explicit
    // lengths, since a string built from plain text would stop at the NUL.
    struct Case {
        std::string rel;
        std::string want;
        LastLink last = LastLink::Follow;
    } cases[] = {
        // A ".." that climbs above the root is refused as written, whatever lies beyond it.
        {"..", "ACCESS_DENIED::path escapes root"},
        {"../outside/sentinel.txt", "ACCESS_DENIED::path escapes root"},
        {"src/../../outside", "ACCESS_DENIED::path escapes root"},
        {"../app/src/a.txt", "ACCESS_DENIED::path escapes root"},
        {"link_in/../../outside", "ACCESS_DENIED::path escapes root"},
        {(t.app / ".." / "outside").string(), "ACCESS_DENIED::path escapes root"},
        {"../../../../../../../../../../..", "ACCESS_DENIED::path escapes root"},
        {"/etc/../etc/passwd", "ACCESS_DENIED::/etc/passwd" + out},
        {"/etc/passwd", "ACCESS_DENIED::/etc/passwd" + out},
        {"\\etc\\passwd", "ACCESS_DENIED::/etc/passwd" + out},
        {"link_out", "ACCESS_DENIED::" + t.outside.string() + out},
        {"link_out/sentinel.txt", "ACCESS_DENIED::" + (t.outside / "sentinel.txt").string() + out},
        {"link_out/new/deep/x.txt", "ACCESS_DENIED::" + (t.outside / "new" / "deep" / "x.txt").string() + out},
        {"file_link_out", "ACCESS_DENIED::" + (t.outside / "sentinel.txt").string() + out},
        {"dangling", "ACCESS_DENIED::" + (t.app / "dangling").string() + " is a broken link"},
        {"dangling/x", "ACCESS_DENIED::" + (t.app / "dangling").string() + " is a broken link"},
        {"loop", "ACCESS_DENIED::" + (t.app / "loop").string() + " is a broken link"},
        // Acting on a link itself is fine, going through it is not.
        {"link_out/x", "ACCESS_DENIED::" + (t.outside / "x").string() + out, LastLink::Keep},
        // The system would cut these at the NUL and land on the folder above.
        {std::string("..\0", 3), "ACCESS_DENIED::invalid path", LastLink::Keep},
        {std::string("src/..\0x", 9), "ACCESS_DENIED::invalid path"},
    };
    for (const auto& c : cases) EXPECT_EQ(denial(t.app, c.rel, c.last), c.want) << c.rel;
    // With Keep the last link is not followed, so the answer is the link's own path. This lets a
    // caller act on a link whose target lies outside or is missing.
    EXPECT_EQ(resolve_within_root(t.app, "link_out", LastLink::Keep), t.app / "link_out");
    EXPECT_EQ(resolve_within_root(t.app, "dangling", LastLink::Keep), t.app / "dangling");
}

TEST(PathConfinement, MissingRootAndRelativeText) {
    Tree t;
    auto gone = t.base / "gone";
    // A missing root is an error of its own, with no ACCESS_DENIED prefix.
    EXPECT_EQ(denial(gone, "x"), "project root not accessible: No such file or directory");
    // A root reached through a link is compared in its canonical form.
    fs::create_directory_symlink(t.app, t.base / "alias");
    EXPECT_EQ(resolve_within_root(t.base / "alias", "src/a.txt"), t.app / "src" / "a.txt");
    EXPECT_EQ(project_relative_path(t.base / "alias", t.app / "src" / "a.txt"), "src/a.txt");
    // The root itself maps to empty text, which resolve_within_root in turn accepts as the root.
    EXPECT_EQ(project_relative_path(t.app, t.app), "");
    EXPECT_EQ(project_relative_path(t.app, t.app / "README.md"), "README.md");
    // A path outside the root has no relative form and comes back as its full text.
    EXPECT_EQ(project_relative_path(t.app, t.outside / "x"), (t.outside / "x").string());
    // A sibling whose name starts with the root's name is not inside it.
    EXPECT_FALSE(path_starts_with(t.base / "app2" / "x", t.app));
}

TEST(PathConfinement, ProjectLookup) {
    ProjectEnv env("lookup");
    Tree t;
    env.add_project(t.app);
    EXPECT_EQ(project_root(*env.state, "p1"), t.app);
    auto r = resolve_project_path(*env.state, "p1", "src/a.txt");
    EXPECT_EQ(r.root, t.app);
    EXPECT_EQ(r.full, t.app / "src" / "a.txt");
    // A missing exception has to fail the test, which FAIL does; an unknown id must not give back
    // an empty path.
    try {
        project_root(*env.state, "nope");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "project not found");
    }
}
