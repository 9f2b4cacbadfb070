/*
 * Checks how a skill's SKILL.md is parsed, named, stored and listed. The first two tests call the
 * front-matter parser and `slugify` directly; the others go through the commands, where the slug
 * of the name becomes the folder and id, and the overview reads the display name back from the
 * file's front matter.
 */
#include <gtest/gtest.h>

#include "ext_env.hpp"

namespace th::testing {
namespace {

// A byte order mark and CRLF endings are accepted, and any line starting with "---" closes the
// block, even "----". In the second case the block closes at once, so the later "---" and name
// stay in the body. A ">" value joins its lines with spaces and "|" with newlines; an empty value
// followed by an indented line keeps a leading space.
TEST(ExtSkills, FrontMatter) {
    struct Case {
        const char* text;
        const char* name;
        const char* description;
        const char* body;
    } cases[] = {
        {"\xEF\xBB\xBF---\r\nname: A\r\ndescription: d\r\n---\r\n\r\nBody\r\n", "A", "d", "Body"},
        {"---\n---\nname: x\n", "", "", "---\nname: x"},
        {"---\nname: A\n----\nbody", "A", "", "body"},
        {"---\nname: A\n--- trailing\nbody", "A", "", "body"},
        {"---\nName: first\nname: second\n---\n", "second", "", ""},
        {"---\ndescription: >\n  a\n  b\nname: n\n---\n", "n", "a b", ""},
        {"---\ndescription: |\n  a\n  b\n---\n", "", "a\nb", ""},
        {"---\ndescription:\n  text\n---\n", "", " text", ""},
        {"---\nname: 'it''s'\ndescription: \"say \\\"hi\\\"\"\n---\n", "it's", "say \"hi\"", ""},
        {"---\ndescription: a\n  - item\n---\n", "", "a", ""},
        {"---\n# comment\nnokey\nname: x\n---\n", "x", "", ""},
        {"no front matter\n", "", "", "no front matter"},
    };
    for (const auto& c : cases) {
        auto fm = ext::parse_front_matter(c.text);
        EXPECT_EQ(fm.name, c.name) << c.text;
        EXPECT_EQ(fm.description, c.description) << c.text;
        EXPECT_EQ(fm.body, c.body) << c.text;
    }
}

TEST(ExtSkills, Slugify) {
    EXPECT_EQ(ext::slugify("My Skill_2.0"), "my-skill-2-0");
    EXPECT_EQ(ext::slugify("  --Hello--  "), "hello");
    EXPECT_EQ(ext::slugify(std::string(70, 'a')), std::string(60, 'a'));
    // A name with no usable ASCII characters gets "ext-" plus eight hex digits, 12 characters in
    // all, so the id is never empty.
    auto s = ext::slugify("مهارت");
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s.substr(0, 4), "ext-");
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(ExtSkills, CreateReadWriteAndExisting) {
    ExtFixture f;
    std::string id = f.ok("ext_skill_create", {{"name", "PDF Tools"}, {"description", "Use: for pdfs"}, {"body", "\n steps \n"}});
    EXPECT_EQ(id, "pdf-tools");
    std::string text = f.ok("ext_skill_read", {{"id", id}});
    // The description is quoted because its ": " would otherwise read as YAML syntax, and the body
    // is trimmed to "steps".
    EXPECT_EQ(text, "---\nname: PDF Tools\ndescription: \"Use: for pdfs\"\n---\n\nsteps\n");
    EXPECT_EQ(ext::parse_front_matter(text).description, "Use: for pdfs");
    // The clash is found on the slug: "pdf tools" and "PDF Tools" both give pdf-tools.
    EXPECT_EQ(f.err("ext_skill_create", {{"name", "pdf tools"}, {"description", ""}, {"body", ""}}), "ALREADY_EXISTS");
    EXPECT_EQ(f.err("ext_skill_create", {{"name", "  "}, {"description", ""}, {"body", ""}}), "NAME_REQUIRED");
    f.ok("ext_skill_write", {{"id", id}, {"content", "---\nname: Renamed\n---\nnew"}});
    auto ov = f.ok("ext_overview", Json::object());
    EXPECT_EQ(ov["skills"][0]["name"], "Renamed");
    EXPECT_EQ(ov["skills"][0]["source"], Json());
    EXPECT_EQ(f.err("ext_skill_read", {{"id", "nope"}}), "skill not found");
    // An id with a slash names a skill inside a plugin, so the missing plugin is what gets
    // reported.
    EXPECT_EQ(f.err("ext_skill_read", {{"id", "nope/x"}}), "plugin not found");
}

TEST(ExtSkills, FileListCapAndBadText) {
    ExtFixture f;
    fs::path dir = f.root / "skills/big";
    write_file(dir / "SKILL.md", "---\nname: Big\n---\n");
    write_file(dir / "sub/skill.md", "nested skill file stays");
    // 500 files exceed the cap of 200 entries. SKILL.md itself is left out of the list.
    for (int i = 0; i < 500; ++i) write_file(dir / "files" / ("f" + std::to_string(i)), "x");
    auto files = ext::list_skill_files(dir);
    EXPECT_EQ(files.size(), 200u);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    EXPECT_EQ(std::count(files.begin(), files.end(), "SKILL.md"), 0);

    // A skill whose file is not valid UTF-8 is dropped from the overview without failing it, but
    // reading it directly gives an error.
    write_file(f.root / "skills/bad/SKILL.md", "---\nname: \xff\xfe\n---\n");
    auto ov = f.ok("ext_overview", Json::object());
    ASSERT_EQ(ov["skills"].size(), 1u);
    EXPECT_EQ(ov["skills"][0]["id"], "big");
    EXPECT_EQ(f.err("ext_skill_read", {{"id", "bad"}}).rfind("IO: ", 0), 0u);
}

}  // namespace
}  // namespace th::testing
