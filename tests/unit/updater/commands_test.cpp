// The update commands over the real headless bridge, on a copy of the program in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/served.hpp"
#include "update_fixture.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

bool wait_for(const fs::path& p, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST(UpdateCommands, CheckDownloadInstallAndRestartIntoTheNewProgram) {
    TempDir dir;
    for (auto sub : {"app", "cache", "xdg-data/applications", "home"}) fs::create_directories(dir / sub);
    const fs::path exe = dir / "app/tarnikhub";
    fs::copy_file(TH_EXE, exe);
    const fs::path marker = dir / "restarted";
    // The new program records how it was started: its arguments, the token handed to it on a pipe and
    // what kind of descriptor the listening socket it inherits is.
    std::string pkg = "#!/bin/sh\nt=$(eval \"cat <&$THB_SERVE_TOKEN_FD\")\nl=$(readlink /proc/$$/fd/$THB_SERVE_LISTEN_FD)\n"
                      "echo \"$*|$t|${l%%:*}\" > '" + marker.string() + ".tmp'\nmv '" +
                      marker.string() + ".tmp' '" + marker.string() + "'\nexit 0\n";
    while (pkg.size() < 65536) pkg += "# padding to the smallest package size\n";

    UpdateServer server(&test_ca());
    server.set("/pkg", ok(pkg));
    server.set("/update.json", ok(manifest_for("1.6.0", server.url("/pkg"), sha256_of(pkg), pkg.size())));
    std::ofstream(dir / "xdg-data/applications/com.tarnikhub.app.desktop") << "[Desktop Entry]\nName=TarnikHub\n";

    ServeOptions o;
    o.exe = exe.string();
    o.env = {"THB_TEST_UPDATE_CA=" + test_ca().ca_pem.string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
             "XDG_DATA_HOME=" + (dir / "xdg-data").string(), "HOME=" + (dir / "home").string()};
    Served s(o);
    ASSERT_GT(s.port, 0) << s.line;

    // Spaces only: the built-in address.
    EXPECT_EQ(s.post("/ipc/setting_set", Json{{"key", "update.url"}, {"value", "   "}}).first, 200);
    auto [ust, builtin] = s.post("/ipc/app_update_url");
    EXPECT_TRUE(builtin.get<std::string>().starts_with("https://")) << builtin;
    EXPECT_TRUE(builtin.get<std::string>().ends_with("/update.json")) << builtin;

    EXPECT_EQ(s.post("/ipc/app_update_download"), std::make_pair(400, Json("check for updates first")));
    EXPECT_EQ(s.post("/ipc/setting_set", Json{{"key", "update.url"}, {"value", server.url("/update.json")}}).first, 200);
    EXPECT_EQ(s.post("/ipc/app_update_url").second, server.url("/update.json"));
    auto [cst, info] = s.post("/ipc/app_update_check");
    ASSERT_EQ(cst, 200) << info;
    EXPECT_EQ(info["available"], true);
    EXPECT_EQ(info["external_url"], nullptr);
    EXPECT_EQ(s.post("/ipc/app_update_install"), std::make_pair(400, Json("download the update first")));
    EXPECT_EQ(s.post("/ipc/app_update_download"), std::make_pair(200, Json(nullptr)));
    EXPECT_EQ(read_file(dir / "cache/com.tarnikhub.app/updates/update-1.6.0"), pkg);
    EXPECT_EQ(s.post("/ipc/app_update_install"), std::make_pair(200, Json(nullptr)));
    EXPECT_EQ(read_file(exe), pkg);
    EXPECT_TRUE(fs::exists(dir / "app/tarnikhub.old"));
    EXPECT_EQ(read_file(dir / "xdg-data/applications/com.tarnikhub.app.desktop"),
              "[Desktop Entry]\nX-TarnikHub-Version=1.6.0\nName=TarnikHub\n");
    EXPECT_EQ(s.post("/ipc/app_update_install"), std::make_pair(400, Json("download the update first")));

    // The restart ends this process; the helper then runs the new program file in the same mode, on
    // the same listening socket and data folder, with the token the page holds.
    EXPECT_EQ(s.post("/ipc/app_update_restart"), std::make_pair(200, Json(nullptr)));
    int status = s.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(wait_for(marker, std::chrono::seconds(20)));
    EXPECT_EQ(read_file(marker), "--serve --data-dir " + (s.dir / "data").string() + " --test-hooks --port " +
                                     std::to_string(s.port) + "|" + s.token + "|socket\n");

    // The next start of the program removes the side copy.
    fs::copy_file(TH_EXE, exe, fs::copy_options::overwrite_existing);
    Served again(o);
    ASSERT_GT(again.port, 0) << again.line;
    EXPECT_FALSE(fs::exists(dir / "app/tarnikhub.old"));
}
