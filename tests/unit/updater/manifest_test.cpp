/*
 * Checks how version texts are split and compared, and which manifests parse_manifest accepts. The
 * two belong together: is_newer works on the numbers that version_numbers reads, and the manifest
 * supplies the version text. Malformed manifests all have to end in the same AppError message.
 */
#include "tarnik-update/manifest.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

using namespace th;
using namespace th::update;

namespace {

// 64 hex digits, the form a checksum must have to be accepted.
const std::string kHash(64, 'a');

std::string with_package(const std::string& asset) {
    return R"({"version":"1.6.0","linux-x64":)" + asset + "}";
}

}  // namespace

// A single lower-case v is not needed for a number to be read, and '.', '-' and '+' all separate
// pieces. Reading ends at the first piece that is not a number, keeping those before it:
// "1.6.0-beta" gives 1, 6, 0, and "1..2" gives just 1 because the middle piece is empty.
TEST(VersionNumbers, ReadsPiecesUpToTheFirstNonNumber) {
    struct Case {
        const char* text;
        std::vector<std::uint64_t> numbers;
    } cases[] = {
        {"1.6.0", {1, 6, 0}},
        {"v1.6.0", {1, 6, 0}},
        {"vv1.6.0", {1, 6, 0}},
        {"V2", {}},
        {"1.6.0-beta", {1, 6, 0}},
        {"1.6.0-2", {1, 6, 0, 2}},
        {"1.6.0+7", {1, 6, 0, 7}},
        {"1..2", {1}},
        {"1.+", {1}},
        {"18446744073709551615.1", {18446744073709551615ull, 1}},
        {"1.123456789012345678901", {1}},  // 21 digits do not fit in 64 bits
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(version_numbers(c.text), c.numbers) << c.text;
}

TEST(VersionNumbers, ComparesWithMissingNumbersAsZero) {
    EXPECT_FALSE(is_newer("1.5.3", "1.5.3"));
    EXPECT_FALSE(is_newer("v1.5.3", "1.5.3"));
    EXPECT_FALSE(is_newer("1.5.3.0", "1.5.3"));
    // Pieces compare as numbers: 10 is above 3, although "10" sorts before "3" as text.
    EXPECT_TRUE(is_newer("1.5.10", "1.5.3"));
    EXPECT_TRUE(is_newer("1.6.0-beta", "1.5.3"));
    EXPECT_TRUE(is_newer("1.5.3-1", "1.5.3"));
    EXPECT_FALSE(is_newer("1.5.2", "1.5.3"));
    // The capital V leaves no numbers at all, so this compares 0 with 1 and is not newer.
    EXPECT_FALSE(is_newer("V9", "1.5.3"));
}

TEST(Manifest, ReadsTheFieldsAndIgnoresUnknownKeys) {
    // The leading space and the trailing newline are part of the test: whitespace around the
    // object is allowed, whereas other text after it is refused in the next test.
    auto m = parse_manifest(R"( {"extra":{"a":[1,null]},"version":"1.6.0","date":"2026-12-01","notes":["a","b"],
        "android":{"url":"https://x/a.apk"},
        "linux-x64":{"url":"https://x/p","sha256":")" + kHash + R"(","size":70000}} )" "\n");
    EXPECT_EQ(m.version, "1.6.0");
    EXPECT_EQ(m.date, "2026-12-01");
    EXPECT_EQ(m.notes, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(m.package);
    EXPECT_EQ(m.package->url, "https://x/p");
    EXPECT_EQ(m.package->size, 70000u);
    EXPECT_TRUE(m.android);

    // A null package counts as absent, unlike null for notes or date, which the next test expects
    // to be refused.
    auto bare = parse_manifest(R"({"version":"2","linux-x64":null})");
    EXPECT_FALSE(bare.package);
    EXPECT_TRUE(bare.notes.empty());
    EXPECT_EQ(bare.date, "");
}

TEST(Manifest, RefusesEveryMalformedForm) {
    // A valid package, so that in the entries using it the version is the sole fault.
    const std::string asset_ok = R"({"url":"https://x/p","sha256":")" + kHash + R"("})";
    // The byte 0xff cannot occur in UTF-8, so this is well-formed JSON syntax around invalid text.
    const char* nonutf = "{\"version\":\"1.6.0\",\"date\":\"\xff\"}";
    std::vector<std::string> bad = {
        "",
        "[]",
        R"({"version":"1.6.0","version":"1.7.0"})",
        with_package(R"({"url":"https://x/p","url":"https://y/p","sha256":")" + kHash + R"("})"),
        R"({"version":"1.6.0","notes":null})",
        R"({"version":"1.6.0","notes":["a",1]})",
        R"({"version":"1.6.0","date":null})",
        with_package(R"({"url":"https://x/p","sha256":")" + kHash + R"(","size":-1})"),
        with_package(R"({"url":"https://x/p","sha256":")" + kHash + R"(","size":1.5})"),
        R"({"version":"1.6.0"} x)",
        R"({"version":"1.6.0"}{})",
        R"({"date":"x"})",
        with_package(R"({"sha256":")" + kHash + R"("})"),
        with_package(R"({"url":"https://x/p"})"),                      // no checksum
        with_package(R"({"url":"https://x/p","sha256":"abc"})"),       // not 64 hex digits
        with_package(R"({"url":"https://x/p","sha256":")" + std::string(64, 'g') + R"("})"),
        R"({"version":"1.6.0/../x","linux-x64":)" + asset_ok + "}",
        R"({"version":"","linux-x64":)" + asset_ok + "}",
        R"({"version":1})",
        R"({"version":"1.6.0","android":"x"})",
        nonutf,
    };
    for (const auto& text : bad) {
        try {
            parse_manifest(text);
            // Reached only if parsing returned normally; without it an accepted manifest would
            // pass unnoticed.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const AppError& e) {
            EXPECT_EQ(e.display(), kInvalidManifest) << text;
        }
    }
}
