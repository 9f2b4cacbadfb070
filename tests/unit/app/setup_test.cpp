#include "app/runtime.hpp"
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "../core/core_fixtures.hpp"
#include "core/activity.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "ext/services.hpp"
#include "platform/folders.hpp"

using namespace th;
namespace fs = std::filesystem;

TEST(Setup, ChoosesThePortableFolderBesideTheProgram) {
    test::TempDir t;
    setenv("XDG_DATA_HOME", (t / "xdg").c_str(), 1);
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& exe_dir);
        bool portable;
    } cases[] = {
        {"nothing beside", [](const fs::path&) {}, false},
        {"empty portable.txt", [](const fs::path& d) { std::ofstream(d / "portable.txt"); }, true},
        {"portable.txt folder", [](const fs::path& d) { fs::create_directory(d / "portable.txt"); }, true},
        {"TarnikHub-data folder", [](const fs::path& d) { fs::create_directory(d / "TarnikHub-data"); }, true},
        {"TarnikHub-data file", [](const fs::path& d) { std::ofstream(d / "TarnikHub-data"); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path exe_dir = t / ("exe" + std::to_string(n++));
        fs::create_directories(exe_dir);
        c.prepare(exe_dir);
        auto f = app::choose_data_folder(exe_dir);
        EXPECT_EQ(f.portable, c.portable) << c.what;
        EXPECT_EQ(f.dir, c.portable ? exe_dir / "TarnikHub-data" : t / "xdg" / "com.tarnikhub.app") << c.what;
    }
    // Program folder unknown: never portable.
    EXPECT_FALSE(app::choose_data_folder({}).portable);
    unsetenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    ASSERT_TRUE(home);
    EXPECT_EQ(app::choose_data_folder({}).dir, fs::path(home) / ".local/share/com.tarnikhub.app");
}

TEST(Setup, PreparesTheDataFolderDatabaseAndPendingFolder) {
    test::TempDir t;
    app::Subsystems subs;
    auto st = app::setup({.add_folder = "/some/folder", .data_dir = t / "data"}, subs);
    EXPECT_TRUE(fs::is_directory(t / "data" / "backups"));
    EXPECT_TRUE(fs::exists(t / "data" / "tarnikhub.sqlite"));
    EXPECT_FALSE(fs::exists(t / "data" / "webview"));
    EXPECT_EQ(subs.pending.take(), "/some/folder");
    {
        auto db = st->db.lock();
        EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt(), 6);
        EXPECT_EQ(get_setting(*db, "last_version"), "1.5.3");
    }
    auto root = subs.ext_root.get();
    ASSERT_TRUE(root);
    EXPECT_TRUE(fs::is_directory(*root / "skills"));
    EXPECT_TRUE(fs::is_directory(*root / "plugins"));
    EXPECT_TRUE(fs::exists(*root / "README.txt"));
}

TEST(Setup, AStoredExtensionsRootIsUsedWhenWritable) {
    test::TempDir t;
    app::Subsystems subs;
    auto first = app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
    {
        auto db = first->db.lock();
        set_setting(*db, "ext.root", "  " + (t / "new-root").string() + "  ");
    }
    first.reset();
    auto st = app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
    EXPECT_EQ(subs.ext_root.get(), t / "new-root");
    EXPECT_TRUE(fs::is_directory(t / "new-root" / "skills"));

    // A folder that cannot be made (a file is in the way) falls back to the default.
    std::ofstream(t / "a-file") << "x";
    {
        auto db = st->db.lock();
        set_setting(*db, "ext.root", (t / "a-file" / "root").string());
    }
    st.reset();
    auto again = app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
    EXPECT_NE(subs.ext_root.get(), t / "a-file" / "root");
}

TEST(Setup, RecordsTheInstalledOrUpdatedVersionOnce) {
    test::StateFixture f;
    auto messages = [&] {
        std::vector<std::string> out;
        auto db = f.st->db.lock();
        for (auto& e : query_activity(*db, 100, std::string("update"))) out.push_back(e.message);
        return out;
    };
    app::record_version(*f.st);
    EXPECT_EQ(messages(), std::vector<std::string>{"Installed version 1.5.3"});
    app::record_version(*f.st);
    EXPECT_EQ(messages().size(), 1u);
    {
        auto db = f.st->db.lock();
        set_setting(*db, "last_version", "1.5.2");
    }
    app::record_version(*f.st);
    EXPECT_EQ(messages().front(), "Updated 1.5.2 \u2192 1.5.3");
    EXPECT_EQ(messages().size(), 2u);
}

TEST(Setup, WritableFolderCheck) {
    test::TempDir t;
    EXPECT_TRUE(platform::is_dir_writable(t / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(t / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(t / "a" / "b"));  // the probe file is gone
    std::ofstream(t / "file") << "x";
    EXPECT_FALSE(platform::is_dir_writable(t / "file" / "sub"));
}

TEST(Setup, ExtensionsFolderKeepsAnExistingReadme) {
    test::TempDir t;
    ext::ensure_ext_root(t / "fresh");
    EXPECT_EQ(fs::file_size(t / "fresh" / "README.txt"), 276u);
    fs::create_directories(t / "kept");
    std::ofstream(t / "kept" / "README.txt") << "mine";
    ext::ensure_ext_root(t / "kept");
    EXPECT_EQ(fs::file_size(t / "kept" / "README.txt"), 4u);
    EXPECT_TRUE(fs::is_directory(t / "kept" / "skills"));
    EXPECT_TRUE(fs::is_directory(t / "kept" / "plugins"));
}

TEST(Setup, ADatabaseFileThatIsNoDatabaseStopsSetupAndStaysUntouched) {
    test::TempDir t;
    fs::create_directories(t / "data");
    const std::string junk = "notes, not a database: this text is long enough to stand for a header.\n";
    std::ofstream(t / "data" / "tarnikhub.sqlite", std::ios::binary) << junk;
    try {
        app::Subsystems subs;
        app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
        FAIL() << "expected a setup error";
    } catch (const app::SetupError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DB: ", 0), 0u) << e.what();
    }
    std::ifstream in(t / "data" / "tarnikhub.sqlite", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}
