// Extension archives: zip and tar.gz unpack; hostile entries are refused and nothing lands outside.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/error_of.hpp"
#include "../support/fixture_tree.hpp"
#include "ext/archive.hpp"
#include "ext_env.hpp"

using namespace th;
using namespace th::ext;
using th::testing::read_file;

namespace {

struct Entry {
    Entry(std::string n, mode_t t = AE_IFREG, std::string c = {}, std::string l = {}, mode_t p = 0644)
        : name(std::move(n)), type(t), content(std::move(c)), link(std::move(l)), perm(p) {}
    std::string name;
    mode_t type;
    std::string content;
    std::string link;  // symlink target or hard link source
    mode_t perm;
};

void write_archive(const fs::path& file, bool zip, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_filetype(en, e.type);
        archive_entry_set_perm(en, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
        if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(en, e.link.c_str());
        archive_entry_set_size(en, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(a, en);
        if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace

TEST(Archive, ZipAndTarGzUnpackFoldersAndFiles) {
    for (bool zip : {true, false}) {
        test::TempDir dir;
        fs::path file = dir / (zip ? "a.zip" : "a.tar.gz");
        write_archive(file, zip,
                      {{"skill/", AE_IFDIR}, {"skill/SKILL.md", AE_IFREG, "---\nname: s\n---\n"},
                       {"skill/run.sh", AE_IFREG, "#!/bin/sh\n", "", 04755}, {"./top.txt", AE_IFREG, "t"}});
        extract_archive(file, dir / "out");
        EXPECT_EQ(read_file(dir / "out/skill/SKILL.md"), "---\nname: s\n---\n");
        EXPECT_EQ(read_file(dir / "out/top.txt"), "t");
        struct stat st{};
        ASSERT_EQ(::stat((dir / "out/skill/run.sh").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR) << zip;
        EXPECT_FALSE(st.st_mode & (S_ISUID | S_ISGID)) << zip;
    }
}

TEST(Archive, HostileEntriesAreRefusedAndNothingIsWrittenOutside) {
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"zip-slip", {{"ok.txt", AE_IFREG, "a"}, {"../escaped.txt", AE_IFREG, "x"}}, "path leaves the folder"},
        {"deep slip", {{"a/b/../../../escaped.txt", AE_IFREG, "x"}}, "path leaves the folder"},
        {"absolute", {{"/tmp/escaped-abs.txt", AE_IFREG, "x"}}, "absolute path"},
        {"symlink", {{"link", AE_IFLNK, "", "/etc"}, {"link/escaped.txt", AE_IFREG, "x"}}, "symbolic link"},
        {"hard link", {{"ok.txt", AE_IFREG, "a"}, {"hard", AE_IFREG, "", "ok.txt"}}, "hard link"},
        {"fifo", {{"pipe", AE_IFIFO}}, "special file"},
    };
    for (bool zip : {false, true}) {
        for (const auto& c : cases) {
            // zip carries neither FIFOs nor hard links
            if (zip && (std::string(c.label) == "fifo" || std::string(c.label) == "hard link")) continue;
            test::TempDir dir;
            fs::path file = dir / (zip ? "a.zip" : "a.tgz");
            write_archive(file, zip, c.entries);
            std::string err = test::error_of([&] { extract_archive(file, dir / "stage/archive"); });
            EXPECT_EQ(err.rfind("cannot extract archive: ", 0), 0u) << c.label << ": " << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << c.label << " (zip " << zip << "): " << err;
            EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.label;
            EXPECT_FALSE(fs::exists(dir / "stage/escaped.txt")) << c.label;
            EXPECT_FALSE(fs::exists("/tmp/escaped-abs.txt")) << c.label;
        }
    }
}

TEST(Archive, CountAndSizeLimitsStopTheExtraction) {
    test::TempDir dir;
    std::vector<Entry> many;
    for (int i = 0; i < 11; ++i) many.push_back({"f" + std::to_string(i), AE_IFREG, "x"});
    write_archive(dir / "many.tgz", false, many);
    ArchiveLimits small{.max_entries = 10, .max_entry_bytes = 100, .max_total_bytes = 250};
    EXPECT_EQ(test::error_of([&] { extract_archive(dir / "many.tgz", dir / "o1", small); }),
              "cannot extract archive: more than 10 entries");

    write_archive(dir / "big.zip", true, {{"big.bin", AE_IFREG, std::string(101, 'b')}});
    EXPECT_EQ(test::error_of([&] { extract_archive(dir / "big.zip", dir / "o2", small); }),
              "cannot extract archive: entry too big: big.bin");

    write_archive(dir / "total.tgz", false,
                  {{"a", AE_IFREG, std::string(100, 'a')}, {"b", AE_IFREG, std::string(100, 'b')},
                   {"c", AE_IFREG, std::string(100, 'c')}});
    EXPECT_EQ(test::error_of([&] { extract_archive(dir / "total.tgz", dir / "o3", small); }),
              "cannot extract archive: content too big in all");

    test::FixtureTree junk{{"not.zip", "this is no archive"}};
    EXPECT_EQ(test::error_of([&] { extract_archive(junk / "not.zip", junk / "o"); }).rfind("cannot extract archive: ", 0),
              0u);
}
