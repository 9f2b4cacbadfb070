/*
 * Drives one Updater through check, download and install against a local server and checks the
 * state it keeps between those calls. A check stores what may be downloaded, a download stores
 * what may be installed, and an install uses up the downloaded package. Calling a step too early
 * has to fail with a text that names the missing one.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "update_fixture.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

// Gives the AppError text, or "no failure" when f returns, so that both outcomes can be compared
// as strings.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        return e.display();
    }
    return "no failure";
}

// Version 1.5.3 running from dir/app/tarnikhub (holding `program`), packages under dir/updates, the
// test server trusted.
updater::UpdaterOptions options_in(const TempDir& dir, const std::string& program) {
    fs::create_directories(dir / "app");
    std::ofstream(dir / "app/tarnikhub") << program;
    updater::UpdaterOptions o;
    o.current_version = "1.5.3";
    // Left uncreated on purpose: the second test takes its absence as proof that no download
    // began.
    o.folder = dir / "updates";
    o.exe = dir / "app/tarnikhub";
    o.desktop_entry = dir / "missing.desktop";
    o.download.agent = trusting_agent();
    return o;
}

}  // namespace

TEST(Updater, CheckDownloadInstallInOrder) {
    UpdateServer server(&test_ca());
    TempDir dir;
    auto o = options_in(dir, "old");
    updater::Updater u(o);
    auto ignore = [](const Json&) {};

    // Nothing is stored yet, so both later steps are refused before the server has anything to
    // offer.
    EXPECT_EQ(failure([&] { u.download(ignore); }), "check for updates first");
    EXPECT_EQ(failure([&] { u.install(); }), "download the update first");

    // Only a successful check replaces the kept result.
    const std::string v1 = package_bytes(70000), v2 = package_bytes(80000);
    server.set("/v1", ok(v1));
    server.set("/v2", ok(v2));
    server.set("/update.json", ok(manifest_for("1.6.0", server.url("/v1"), sha256_of(v1))));
    EXPECT_TRUE(u.check(server.url("/update.json"))["available"]);
    // The wording is left open because what matters is the next download: it must still fetch
    // 1.6.0 from the check before this one.
    EXPECT_NE(failure([&] { u.check(server.url("/gone.json")); }), "no failure");
    u.download(ignore);
    EXPECT_EQ(read_file(dir / "updates/update-1.6.0"), v1);

    // A later check does not drop the downloaded package; the install records the downloaded one.
    server.set("/update.json", ok(manifest_for("1.7.0", server.url("/v2"), sha256_of(v2))));
    // From here the stored check offers 1.7.0 while the downloaded package is still 1.6.0. The
    // install must use the package, so the program becomes v1 and not v2.
    u.check(server.url("/update.json"));
    u.install();
    EXPECT_EQ(read_file(o.exe), v1);
    EXPECT_EQ(read_file(dir / "app/tarnikhub.old"), "old");
    // The install consumed its package, so a second one needs a new download, even though a newer
    // version is already known.
    EXPECT_EQ(failure([&] { u.install(); }), "download the update first");

    // A cancel sent while nothing runs has no effect on the next download.
    u.cancel();
    std::vector<Json> events;
    // No new check is needed: the 1.7.0 result from before the install is still kept.
    u.download([&](const Json& e) { events.push_back(e); });
    EXPECT_EQ(read_file(dir / "updates/update-1.7.0"), v2);
    EXPECT_EQ(events.back()["stage"], "verify");
}

TEST(Updater, NeverDownloadsTheRunningVersionOrAnOlderOne) {
    UpdateServer server(&test_ca());
    TempDir dir;
    auto o = options_in(dir, "running");
    updater::Updater u(o);
    auto ignore = [](const Json&) {};
    const std::string pkg = package_bytes(70000);
    server.set("/pkg", ok(pkg));
    for (const std::string version : {"1.5.3", "v1.5.3.0", "1.4.9"}) {
        server.set("/update.json", ok(manifest_for(version, server.url("/pkg"), sha256_of(pkg))));
        // The check itself succeeds and reports available as false; the refusal comes from
        // download(), which compares the versions again in its message.
        EXPECT_FALSE(u.check(server.url("/update.json"))["available"]) << version;
        EXPECT_EQ(failure([&] { u.download(ignore); }),
                  "no update to download: " + version + " is not newer than 1.5.3");
        EXPECT_EQ(failure([&] { u.install(); }), "download the update first");
        EXPECT_FALSE(fs::exists(dir / "updates")) << version;
    }
    EXPECT_EQ(read_file(o.exe), "running");
}
