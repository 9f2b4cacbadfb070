// A launch's claim on its data folder, made in this process; the program it meets there is the
// test's own: the folder's lock and a guard that never answers.
#include "app/instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/single_instance.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/unix_sockets.hpp"

using namespace th;
namespace fs = std::filesystem;

using test::sockets_named;

// The program a launch met ended before it answered (it took the folder but could not run): the
// launch was not handed over, and takes the folder itself, with its own folder to add.
TEST(DataFolderClaim, ALaunchWhoseProgramEndedBeforeAnsweringTakesTheFolder) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    auto lock = platform::FolderLock::try_take(data, true);
    ASSERT_NE(lock, nullptr);
    auto guard = platform::InstanceGuard::claim(dir / "guard", "g");
    ASSERT_NE(guard, nullptr);
    lock->record(guard->socket());

    auto claiming = std::async(std::launch::async, [&] {
        return app::claim_data_folder({"tarnikhub", "--serve", "--data-dir", data.string(), "--add", "/srv/mine"}, data,
                                      app::Mode::Headless, app::Claim::IfThere);
    });
    for (int i = 0; i < 800 && sockets_named(guard->socket()) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(sockets_named(guard->socket()), 2) << "the launch never reached the program";
    guard.reset();
    lock.reset();

    auto claim = claiming.get();
    EXPECT_TRUE(claim.proceed) << "exit " << claim.exit_code;
    ASSERT_NE(claim.lock, nullptr);
    ASSERT_NE(claim.guard, nullptr);
    EXPECT_EQ(platform::recorded_socket(data), claim.guard->socket());
}

// A launch that may not run (a desktop one before it has found its display) neither makes the data
// folder nor takes its lock when nobody runs there.
TEST(DataFolderClaim, HandingOverOnlyNeverHoldsTheFolder) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    const std::vector<std::string> args = {"tarnikhub", "--add", "/srv/mine"};
    auto missing = app::claim_data_folder(args, data, app::Mode::Desktop, app::Claim::HandOverOnly);
    EXPECT_TRUE(missing.proceed);
    EXPECT_EQ(missing.lock, nullptr);
    EXPECT_FALSE(fs::exists(data));

    fs::create_directories(data);
    auto idle = app::claim_data_folder(args, data, app::Mode::Desktop, app::Claim::HandOverOnly);
    EXPECT_TRUE(idle.proceed);
    EXPECT_EQ(idle.lock, nullptr);
    EXPECT_EQ(idle.guard, nullptr);
    EXPECT_FALSE(fs::exists(data / "instance.lock"));
    EXPECT_NE(platform::FolderLock::try_take(data, false), nullptr);
}
