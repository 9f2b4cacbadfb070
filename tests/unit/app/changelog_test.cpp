/*
 * Checks how changelog text becomes a list of releases, first on a made-up text and then on the
 * one built into the program.
 */
#include "app/changelog.hpp"

#include <gtest/gtest.h>

#include "bridge/embedded.hpp"

using namespace th;

TEST(Changelog, ParsesReleasesSectionsAndItems) {
    // Mixes both line endings and leaves the last line without one. An item before any section
    // lands under "Changes", while the untitled, empty section leaves no entry at all.
    const char* text =
        "# Changelog\r\n"
        "Preamble text.\r\n"
        "### Added\n"
        "- ignored before any release\n"
        "\n"
        "## [1.2.0] - 2026-11-13\n"
        "  - indented item before a section   \n"
        "### Fixed  \n"
        "- `code` stays as written\n"
        "  continuation line is ignored\n"
        "### \n"
        "## 1.1.0\n"
        "## [1.0.0]\n"
        "### Security\n"
        "-no blank after the hyphen is not an item\n"
        "- last";
    Json expected = Json::parse(R"([
      {"date":"2026-11-13","sections":[
         {"items":["indented item before a section"],"title":"Changes"},
         {"items":["`code` stays as written"],"title":"Fixed"}],"version":"1.2.0"},
      {"date":"","sections":[],"version":"1.1.0"},
      {"date":"","sections":[{"items":["last"],"title":"Security"}],"version":"1.0.0"}])");
    EXPECT_EQ(app::parse_changelog(text), expected);
}

TEST(Changelog, TheEmbeddedChangelogStartsWithTheRunningVersion) {
    Json releases = app::parse_changelog(embedded::changelog());
    ASSERT_FALSE(releases.empty());
    // Ties the top entry to the build: raising TH_VERSION without adding a release at the top
    // fails here.
    EXPECT_EQ(releases[0]["version"], TH_VERSION);
    EXPECT_FALSE(releases[0]["sections"].empty());
}
