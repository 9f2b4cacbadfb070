// The provenance file (exact text, strict reader) and the folder hash.
#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"
#include "ext/provenance.hpp"
#include "ext_env.hpp"

using namespace th;
using namespace th::ext;
using th::testing::read_file;
using th::testing::write_file;

// Pins the file byte for byte: the keys keep a fixed order, not an alphabetical one, and no
// newline follows the closing brace.
TEST(Provenance, WritesTheExactTextAndReadsItBack) {
    test::TempDir dir;
    Provenance p;
    p.origin = "git";
    p.source = "https://github.com/acme/x \"q\"";
    p.plugin = "tools";
    // An empty version is written as "", whereas the optional fields left unset here, such as
    // marketplace, are written as null.
    p.version = "";
    p.sha = "abc";
    p.hash = "0123456789abcdef";
    p.installed_at = "2026-01-01T00:00:00+00:00";
    p.updated_at = "2026-01-02T00:00:00+00:00";
    write_provenance(dir.path(), p);
    EXPECT_EQ(read_file(dir / ".thb-source.json"),
              "{\n"
              "  \"origin\": \"git\",\n"
              "  \"source\": \"https://github.com/acme/x \\\"q\\\"\",\n"
              "  \"marketplace\": null,\n"
              "  \"plugin\": \"tools\",\n"
              "  \"claudeKey\": null,\n"
              "  \"sourcePath\": null,\n"
              "  \"version\": \"\",\n"
              "  \"sha\": \"abc\",\n"
              "  \"hash\": \"0123456789abcdef\",\n"
              "  \"installedAt\": \"2026-01-01T00:00:00+00:00\",\n"
              "  \"updatedAt\": \"2026-01-02T00:00:00+00:00\"\n"
              "}");
    auto back = read_provenance(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), p.to_json());
}

TEST(Provenance, TheReaderAcceptsOnlyWellFormedRecords) {
    // Only origin is required, and unknown keys are ignored. A record may also be an array, read
    // by position: origin, source, marketplace, plugin. Null is accepted for an optional field
    // such as marketplace but not for a plain one such as version, and a repeated key or text
    // after the value makes the record unreadable.
    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {R"({"origin":"local"})", true},
        {R"({"origin":"local","extra":{"a":[1,null]},"marketplace":null})", true},
        {R"(["git","https://x",null,"p"])", true},
        {R"({"origin":"local","version":null})", false},
        {R"({"origin":"local","sha":"a","sha":"b"})", false},
        {R"({"origin":"local",})", false},
        {R"({"origin":"local"} x)", false},
        {R"({"origin":"local"}{})", false},
        {R"({"source":"x"})", false},
        {R"({"origin":1})", false},
        {R"({"origin":"a","hash":["x"]})", false},
        {R"([])", false},
        {R"("git")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_provenance(c.text).has_value(), c.readable) << c.text;

    auto only = parse_provenance(R"({"origin":"local"})");
    EXPECT_EQ(only->source, "");
    EXPECT_FALSE(only->marketplace);
    auto arr = parse_provenance(R"(["git","https://x",null,"p"])");
    EXPECT_EQ(arr->source, "https://x");
    EXPECT_EQ(arr->plugin, std::optional<std::string>("p"));
}

TEST(Provenance, HashIgnoresLineEndingsAndTheRecordAndCapsTheFileCount) {
    // The two folders differ in line endings, in node_modules and in the record file, and none of
    // these may change the hash.
    test::FixtureTree a{{"x.txt", "one\r\ntwo\r\n"}, {"sub/y.md", "y"}, {"node_modules/m.js", "1"}};
    test::FixtureTree b{{"x.txt", "one\ntwo\n"}, {"sub/y.md", "y"}, {".thb-source.json", "{}"}};
    EXPECT_EQ(hash_folder(a.path()), hash_folder(b.path()));
    b.file("sub/y.md", "changed");
    EXPECT_NE(hash_folder(a.path()), hash_folder(b.path()));
    a.link("sub/link.md", "/etc/hostname");
    // Restores the content changed above, so the link is the only new difference.
    b.file("sub/y.md", "y");
    EXPECT_EQ(hash_folder(a.path()), hash_folder(b.path()));  // a link is no content

    test::TempDir empty;
    // An empty folder and a missing one give the same hash, so the hash cannot tell them apart.
    EXPECT_EQ(hash_folder(empty.path()), "e3b0c44298fc1c14");
    EXPECT_EQ(hash_folder(empty / "missing"), "e3b0c44298fc1c14");

    test::TempDir many;
    for (int i = 0; i < 5002; ++i) {
        char name[16];
        // Zero-padded, so the order by path is the order by number: f00000 is first and f05001
        // last.
        std::snprintf(name, sizeof name, "f%05d", i);
        write_file(many / name, "x");
    }
    std::string before = hash_folder(many.path());
    write_file(many / "f05001", "changed");  // the 5002nd file in path order
    EXPECT_EQ(hash_folder(many.path()), before);
    // f04999 is the 5000th file and still counts, so the cut falls at 5000 or 5001 files; f05000
    // is not tried.
    write_file(many / "f04999", "changed");
    EXPECT_NE(hash_folder(many.path()), before);
}

TEST(Provenance, VersionAndUpdateRules) {
    // The first value that is not empty wins: the version, then the first 12 characters of the
    // sha, then the folder hash.
    EXPECT_EQ(current_version("1.2.0", "abcdef0123456789", "h"), "1.2.0");
    EXPECT_EQ(current_version("", "abcdef0123456789", "h"), "abcdef012345");
    EXPECT_EQ(current_version("", "", "h"), "h");

    Provenance p;
    p.sha = "s1";
    p.hash = "h1";
    p.version = "1";
    EXPECT_TRUE(update_available(p, "1", "s2", "h1"));   // sha wins
    EXPECT_FALSE(update_available(p, "2", "s1", "h2"));  // equal shas decide alone
    // Without a new sha the hashes decide, h1 against h2; when the hash is missing too, as in the
    // next line, the versions do, 1 against 2.
    EXPECT_TRUE(update_available(p, "1", "", "h2"));
    EXPECT_TRUE(update_available(p, "2", "", ""));
    p.sha.clear();
    // A value counts only when both sides have it: the new sha has no stored one to compare with,
    // and the new hash and version are empty.
    EXPECT_FALSE(update_available(p, "", "s2", ""));  // nothing comparable
}
