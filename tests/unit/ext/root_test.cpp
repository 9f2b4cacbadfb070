#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "../support/program_copy.hpp"
#include "ext_env.hpp"

namespace th::testing {
namespace {

TEST(ExtRoot, ReadmeBytesAndKeptWhenEdited) {
    ExtFixture f;
    EXPECT_EQ(read_file(f.root / "README.txt"),
              "TarnikHub third-party AI extensions.\r\n\r\n"
              "skills/<name>/SKILL.md      - skills (front-matter: name, description; body: instructions)\r\n"
              "plugins/<name>/plugin.json  - plugins (instructions, tools, mcpServers, skills/)\r\n\r\n"
              "Manage them from the app: AI & Tools > AI Extensions.\r\n");
    write_file(f.root / "README.txt", "mine");
    ext::ensure_ext_root(f.root);
    EXPECT_EQ(read_file(f.root / "README.txt"), "mine");
}

TEST(ExtRoot, CheckExtId) {
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {{"", false},   {"..", false},   {".git", false}, {"a/b", false}, {"a\\b", false},
                 {"c:d", false}, {"a.b", true},   {"a..b", true},  {"pdf-tools", true}, {"ابزار", true}};
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(ext::check_ext_id(c.id)) << c.id;
        } else {
            try {
                ext::check_ext_id(c.id);
                ADD_FAILURE() << c.id;
            } catch (const AppError& e) {
                EXPECT_EQ(std::string(e.what()), "ACCESS_DENIED::invalid extension id");
            }
        }
    }
}

TEST(ExtRoot, RootSetArgumentsAndSameRoot) {
    // The default root chosen at the end lies beside the running program: one of the test's own.
    TH_RUN_IN_PROGRAM_COPY();
    ExtFixture f;
    // Relative: refused, nothing created.
    EXPECT_EQ(f.err("ext_root_set", {{"path", "rel/dir"}, {"moveFiles", true}}), "PATH_NOT_ABSOLUTE::rel/dir");
    EXPECT_FALSE(fs::exists("rel"));
    // A NUL would cut the path short where it reaches the system: refused, nothing created.
    const std::string cut = (f.base / "cut").string() + std::string("\0x", 2);
    EXPECT_EQ(f.err("ext_root_set", {{"path", cut}, {"moveFiles", false}}), "ACCESS_DENIED::invalid path");
    EXPECT_FALSE(fs::exists(f.base / "cut"));
    // A quoted absolute path is used without its quotes.
    fs::path other = f.base / "other root";
    auto v = f.ok("ext_root_set", {{"path", "  \"" + other.string() + "\" "}, {"moveFiles", false}});
    EXPECT_EQ(v["root"], other.string());
    EXPECT_TRUE(fs::exists(other / "README.txt"));
    {
        auto db = f.state->db.lock();
        EXPECT_EQ(*get_setting(db.conn(), "ext.root"), other.string());
    }
    // The same root spelled otherwise moves nothing and is not "nested".
    write_file(other / "skills/a/SKILL.md", "x");
    v = f.ok("ext_root_set", {{"path", (other / "skills" / "..").string()}, {"moveFiles", true}});
    EXPECT_EQ(v["skipped"], Json::array());
    EXPECT_TRUE(fs::exists(other / "skills/a/SKILL.md"));
    // Blank or only quotes: the default root, stored as the empty text.
    f.ok("ext_root_set", {{"path", " \"\" "}, {"moveFiles", false}});
    auto db = f.state->db.lock();
    EXPECT_EQ(*get_setting(db.conn(), "ext.root"), "");
}

TEST(ExtRoot, MoveSkipsPresentItemsAndKeepsGitAcrossDevices) {
    ExtFixture f;
    write_file(f.root / "skills/a/SKILL.md", "old a");
    write_file(f.root / "skills/b/SKILL.md", "b");
    write_file(f.root / ".marketplaces/x/.git/HEAD", "ref: refs/heads/main\n");
    write_file(f.root / ".marketplaces/x/catalog.json", "{}");
    // /dev/shm is another file system here, so renames fail and the copy path runs.
    fs::path target = make_temp_dir("shm-root");
    if (fs::exists("/dev/shm")) {
        fs::remove_all(target);
        target = fs::path("/dev/shm") / ("th-ext-" + std::to_string(::getpid()));
    }
    write_file(target / "skills/a/SKILL.md", "new a");
    auto v = f.ok("ext_root_set", {{"path", target.string()}, {"moveFiles", true}});
    EXPECT_EQ(v["skipped"], Json::array({"skills/a"}));
    EXPECT_EQ(read_file(target / "skills/a/SKILL.md"), "new a");
    EXPECT_EQ(read_file(f.root / "skills/a/SKILL.md"), "old a");
    EXPECT_EQ(read_file(target / "skills/b/SKILL.md"), "b");
    EXPECT_FALSE(fs::exists(f.root / "skills/b"));
    EXPECT_EQ(read_file(target / ".marketplaces/x/.git/HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(f.count("SELECT count(*) FROM activity WHERE message LIKE 'Extensions folder: %' AND details='skills/a'"), 1);
    // No temporary sibling is left behind.
    for (auto& e : fs::directory_iterator(target / "skills")) EXPECT_NE(e.path().filename().string()[0], '.');
    // Nested roots refuse to move.
    EXPECT_EQ(f.err("ext_root_set", {{"path", (target / "inner").string()}, {"moveFiles", true}}), "NESTED_FOLDERS");
    fs::remove_all(target);
}

TEST(ExtRoot, ARootsSpellingNeverMovesData) {
    ExtFixture f;
    fs::path other = f.base / "spelt";
    // Stored as the folder it names, without the separator it was typed with.
    auto v = f.ok("ext_root_set", {{"path", other.string() + "//"}, {"moveFiles", true}});
    EXPECT_EQ(v["root"], other.string());
    {
        auto db = f.state->db.lock();
        EXPECT_EQ(*get_setting(db.conn(), "ext.root"), other.string());
    }
    write_file(other / "skills/a/SKILL.md", "a");
    write_file(other / "plugins/p/plugin.json", "{}");
    auto untouched = [&](const std::string& spelling) {
        EXPECT_EQ(read_file(other / "skills/a/SKILL.md"), "a") << spelling;
        EXPECT_EQ(read_file(other / "plugins/p/plugin.json"), "{}") << spelling;
        EXPECT_FALSE(fs::exists(other / "skills/skills")) << spelling;
    };
    // A root kept from an older version may still carry the separator.
    for (const fs::path& current : {other, fs::path(other.string() + "/")}) {
        f.subs.ext_root.set(current);
        for (const std::string& spelling : {other.string() + "/skills", other.string() + "/./x2",
                                            other.string() + "/x/../x3/", other.string() + "/skills/../plugins"}) {
            EXPECT_EQ(f.err("ext_root_set", {{"path", spelling}, {"moveFiles", true}}), "NESTED_FOLDERS") << spelling;
            EXPECT_EQ(f.subs.ext_root.get(), current) << spelling;
            untouched(spelling);
        }
        // A refused root is not created either.
        for (const char* made : {"x2", "x3"}) EXPECT_FALSE(fs::exists(other / made)) << made;
    }
    f.subs.ext_root.set(other);
    // The folder above, spelt with "..", holds the root: nested too.
    EXPECT_EQ(f.err("ext_root_set", {{"path", (other / "skills" / ".." / "..").string()}, {"moveFiles", true}}),
              "NESTED_FOLDERS");
    untouched("..");
}

// A new root given as a link is compared where it leads: one into the old root (its skills folder,
// or a folder still to be made there) would have the move copy the old folders into themselves.
TEST(ExtRoot, ALinkedRootIsComparedWhereItLeads) {
    ExtFixture f;
    write_file(f.root / "skills/a/SKILL.md", "a");
    fs::path links = f.base / "links";
    fs::create_directories(links);
    fs::create_symlink(f.root / "skills", links / "to-skills");
    fs::create_symlink(f.root, links / "to-root");
    fs::create_symlink(f.base, links / "to-base");
    auto tree = [&] {
        auto all = ext::walk_folder(f.root, 8);
        std::sort(all.begin(), all.end());
        return all;
    };
    for (const fs::path& link : {links / "to-skills", links / "to-root" / "new", links / "to-base"}) {
        SCOPED_TRACE(link.string());
        auto before = tree();
        EXPECT_EQ(f.err("ext_root_set", {{"path", link.string()}, {"moveFiles", true}}), "NESTED_FOLDERS");
        EXPECT_EQ(tree(), before);  // nothing created or moved
        EXPECT_EQ(f.subs.ext_root.get(), f.root);
    }
    EXPECT_FALSE(fs::exists(f.root / "new"));
    EXPECT_FALSE(fs::exists(f.base / "skills"));
    EXPECT_EQ(read_file(f.root / "skills/a/SKILL.md"), "a");
    // A link to the root itself is the same root: nothing to move, and it becomes the root as given.
    EXPECT_EQ(f.ok("ext_root_set", {{"path", (links / "to-root").string()}, {"moveFiles", true}})["skipped"], Json::array());
    EXPECT_EQ(read_file(f.root / "skills/a/SKILL.md"), "a");
}

TEST(ExtRoot, RemoveDeletesFolderAndState) {
    ExtFixture f;
    write_file(f.root / "skills/pdf-tools/SKILL.md", "x");
    f.ok("ext_set_state", {{"kind", "skill"}, {"id", "pdf-tools"}, {"value", {{"enabled", false}, {"scope", "global"}}}});
    EXPECT_EQ(f.ok("ext_remove", {{"kind", "skill"}, {"id", "pdf-tools"}}), Json());
    EXPECT_FALSE(fs::exists(f.root / "skills/pdf-tools"));
    EXPECT_EQ(f.count("SELECT count(*) FROM ai_extensions"), 0);
    EXPECT_EQ(f.count("SELECT count(*) FROM activity WHERE message='Removed skill: pdf-tools'"), 1);
    EXPECT_EQ(f.err("ext_remove", {{"kind", "skills"}, {"id", "x"}}), "bad kind");
    EXPECT_EQ(f.err("ext_remove", {{"kind", "skill"}, {"id", "p/x"}}), "ACCESS_DENIED::invalid extension id");
}

TEST(ExtRoot, WalkAndCopySkipLinksAndSpecialFiles) {
    ExtFixture f;
    fs::path src = f.base / "src";
    write_file(src / "a.txt", "a");
    write_file(src / "Target/b.txt", "b");
    write_file(src / "target/c.txt", "c");
    write_file(src / "node_modules/m.js", "m");
    write_file(src / ".git/HEAD", "h");
    write_file(f.base / "secret", "s");
    fs::create_symlink(f.base / "secret", src / "link");
    fs::create_directory_symlink(f.base, src / "dirlink");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    std::vector<std::string> names;
    for (auto& p : ext::walk_folder(src, 0)) names.push_back(p.lexically_relative(src).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Target", "a.txt"}));

    ext::copy_dir(src, f.base / "copy");
    EXPECT_TRUE(fs::exists(f.base / "copy/Target/b.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.base / "copy/link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.base / "copy/fifo")));
    EXPECT_FALSE(fs::exists(f.base / "copy/.git"));
}

TEST(ExtRoot, ReplaceDirRefusesOverlapAndKeepsTargetOnFailure) {
    ExtFixture f;
    fs::path item = f.root / "plugins/p";
    write_file(item / "plugin.json", "{}");
    for (const auto& src : {item, item / "sub", f.root / "plugins"}) {
        fs::create_directories(item / "sub");
        try {
            ext::replace_dir(src, item);
            ADD_FAILURE() << src;
        } catch (const AppError& e) {
            EXPECT_EQ(std::string(e.what()), "source folder overlaps the target");
        }
        EXPECT_TRUE(fs::exists(item / "plugin.json"));
    }
    fs::path fresh = f.base / "fresh";
    write_file(fresh / "plugin.json", "{\"name\":\"new\"}");
    ext::replace_dir(fresh, item);
    EXPECT_EQ(read_file(item / "plugin.json"), "{\"name\":\"new\"}");
    EXPECT_FALSE(fs::exists(item / "sub"));
    // A source that cannot be read leaves the old target whole.
    try {
        ext::replace_dir(f.base / "missing", item);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("IO: ", 0), 0u);
    }
    EXPECT_TRUE(fs::exists(item / "plugin.json"));
}

}  // namespace
}  // namespace th::testing
