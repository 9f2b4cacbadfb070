/*
 * Checks program start-up: which data folder is chosen, what app::setup makes and opens there, and
 * what it refuses. Tests that reach setup give it a folder under a TempDir, then look at the disk,
 * at the Subsystems object it filled or at the database behind the returned state. A restart is
 * played by dropping that state and calling setup again on the same folder, so settings and rows
 * carry over through the SQLite file. Where setup should succeed, the extensions root is kept out
 * of the build tree by with_ext_root or by running in a program copy.
 */
#include "app/runtime.hpp"
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "../core/core_fixtures.hpp"
#include "core/activity.hpp"
#include "core/db.hpp"
#include "core/migrations.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "ext/services.hpp"
#include "platform/exe.hpp"
#include "platform/folders.hpp"
#include "../support/program_copy.hpp"

using namespace th;
namespace fs = std::filesystem;

namespace {

// A data folder whose database already names an extensions folder beside it: otherwise the default
// one is made beside the running program, which here is the build tree.
fs::path with_ext_root(const fs::path& data) {
    fs::create_directories(data);
    // The connection ends with this function, so when the call stands as an argument to setup, the
    // file is closed again before setup opens it. Calling this twice on one folder keeps the rows
    // already there.
    auto conn = open_database(data / "tarnikhub.sqlite");
    migrate(*conn, app::migration_steps());
    set_setting(*conn, "ext.root", (data.parent_path() / "ext").string());
    return data;
}

}  // namespace

TEST(Setup, ChoosesThePortableFolderBesideTheProgram) {
    test::TempDir t;
    // Pins the answer for the cases that are not portable, which would otherwise depend on the
    // machine running the test.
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
        // A folder per case, so a marker left by one case cannot make the next one portable.
        fs::path exe_dir = t / ("exe" + std::to_string(n++));
        fs::create_directories(exe_dir);
        c.prepare(exe_dir);
        auto f = app::choose_data_folder(exe_dir);
        EXPECT_EQ(f.portable, c.portable) << c.what;
        // The portable data folder is TarnikHub-data even when portable.txt was the marker and
        // that folder does not exist yet. As a marker, portable.txt counts as a file or a folder,
        // while TarnikHub-data counts as a folder and not as a file.
        EXPECT_EQ(f.dir, c.portable ? exe_dir / "TarnikHub-data" : t / "xdg" / "com.tarnikhub.app") << c.what;
    }
    // Program folder unknown: never portable.
    EXPECT_FALSE(app::choose_data_folder({}).portable);
    // With the variable gone, the choice has to come from HOME and the usual .local/share below
    // it.
    unsetenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    // A null pointer must not reach the fs::path constructor below, so the test stops here when
    // HOME is unset.
    ASSERT_TRUE(home);
    EXPECT_EQ(app::choose_data_folder({}).dir, fs::path(home) / ".local/share/com.tarnikhub.app");
}

TEST(Setup, PreparesTheDataFolderDatabaseAndPendingFolder) {
    test::TempDir t;
    app::Subsystems subs;
    auto st = app::setup({.add_folder = "/some/folder", .data_dir = with_ext_root(t / "data")}, subs);
    EXPECT_TRUE(fs::is_directory(t / "data" / "backups"));
    EXPECT_TRUE(fs::exists(t / "data" / "tarnikhub.sqlite"));
    EXPECT_FALSE(fs::exists(t / "data" / "webview"));
    // The folder given at launch is not added by setup itself: it waits in pending until someone
    // takes it.
    EXPECT_EQ(subs.pending.take(), "/some/folder");
    {
        auto db = st->db.lock();
        // The number SQLite keeps in the file for the application's own use, here the schema level
        // after migration_steps. A change to those steps that moves the level has to be followed
        // here.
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
    // The fallback below is the folder beside the running program: one of the test's own.
    TH_RUN_IN_PROGRAM_COPY();
    test::TempDir t;
    app::Subsystems subs;
    auto first = app::setup({.add_folder = std::nullopt, .data_dir = with_ext_root(t / "data")}, subs);
    {
        auto db = first->db.lock();
        // The spaces around the path are part of the test: the root read back below has none, so
        // setup trims the stored text before using it.
        set_setting(*db, "ext.root", "  " + (t / "new-root").string() + "  ");
    }
    // The old state goes first, so that the next setup opens the data folder as a new start would,
    // not beside a live connection.
    first.reset();
    auto st = app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
    EXPECT_EQ(subs.ext_root.get(), t / "new-root");
    EXPECT_TRUE(fs::is_directory(t / "new-root" / "skills"));

    // A folder that cannot be made (a file is in the way) falls back to the default.
    std::ofstream(t / "a-file") << "x";
    {
        auto db = st->db.lock();
        // The parent of this path is a regular file, so no folder can be made below it, whatever
        // rights the user has.
        set_setting(*db, "ext.root", (t / "a-file" / "root").string());
    }
    st.reset();
    auto again = app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
    EXPECT_EQ(subs.ext_root.get(), platform::current_exe().parent_path() / "3rdparty");

    // A stored text that is no full path of this machine falls back too, and makes nothing.
    for (const std::string& stored : {std::string("rel-root"), (t / "cut").string() + std::string("\0x", 2)}) {
        {
            auto db = again->db.lock();
            // The second text holds a NUL byte: its length, 2, is passed to std::string because
            // the literal would otherwise end at once and add nothing. The stored path is then the
            // cut folder's path, a NUL and an x.
            set_setting(*db, "ext.root", stored);
        }
        // Assigning alone would run the new setup while the old state was still alive, since the
        // right side is evaluated first.
        again.reset();
        again = app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
        EXPECT_EQ(subs.ext_root.get(), platform::current_exe().parent_path() / "3rdparty") << stored;
    }
    // A relative root would have been made in the working directory of the test.
    EXPECT_FALSE(fs::exists("rel-root"));
    // This folder would exist if the path had been used only up to its NUL byte.
    EXPECT_FALSE(fs::exists(t / "cut"));
}

TEST(Setup, RecordsTheInstalledOrUpdatedVersionOnce) {
    test::StateFixture f;
    // Reads the messages of the update category, newest first, and gives the database lock back on
    // return.
    auto messages = [&] {
        std::vector<std::string> out;
        auto db = f.st->db.lock();
        for (auto& e : query_activity(*db, 100, std::string("update"))) out.push_back(e.message);
        return out;
    };
    app::record_version(*f.st);
    EXPECT_EQ(messages(), std::vector<std::string>{"Installed version 1.5.3"});
    // The stored version now equals the running one, so a further start adds no entry.
    app::record_version(*f.st);
    EXPECT_EQ(messages().size(), 1u);
    {
        auto db = f.st->db.lock();
        // Winds the stored version back, so the next call sees what a start after an update would
        // see.
        set_setting(*db, "last_version", "1.5.2");
    }
    app::record_version(*f.st);
    EXPECT_EQ(messages().front(), "Updated 1.5.2 \u2192 1.5.3");
    EXPECT_EQ(messages().size(), 2u);
}

TEST(Setup, WritableFolderCheck) {
    test::TempDir t;
    // Neither a nor b exists: the check makes the whole path before it tries to write there.
    EXPECT_TRUE(platform::is_dir_writable(t / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(t / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(t / "a" / "b"));  // the probe file is gone
    std::ofstream(t / "file") << "x";
    // A file in the way fails for root as well, which a folder with its write permission removed
    // would not.
    EXPECT_FALSE(platform::is_dir_writable(t / "file" / "sub"));
}

TEST(Setup, ExtensionsFolderKeepsAnExistingReadme) {
    test::TempDir t;
    ext::ensure_ext_root(t / "fresh");
    EXPECT_EQ(fs::file_size(t / "fresh" / "README.txt"), std::strlen(ext::kExtReadme));
    fs::create_directories(t / "kept");
    // The temporary stream closes at the end of the statement, so the four bytes are on disk
    // before the size is read.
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
    // The file is written by hand, without with_ext_root, which would put a real database in its
    // place.
    std::ofstream(t / "data" / "tarnikhub.sqlite", std::ios::binary) << junk;
    // Caught by hand instead of with EXPECT_THROW, because the text of the error is checked too:
    // it must start with the DB prefix.
    try {
        app::Subsystems subs;
        app::setup({.add_folder = std::nullopt, .data_dir = t / "data"}, subs);
        FAIL() << "expected a setup error";
    } catch (const app::SetupError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DB: ", 0), 0u) << e.what();
    }
    // Read back in binary and compared byte for byte, so a repair, a truncation or an added header
    // would show.
    std::ifstream in(t / "data" / "tarnikhub.sqlite", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST(Setup, TheDataFolderAndDatabaseArePrivateWhateverTheUmask) {
    // Setup must make the data folder itself, so no extensions folder can be named beforehand: the
    // default one beside the running program is then one of the test's own.
    TH_RUN_IN_PROGRAM_COPY();
    test::TempDir t;
    // With 022 a folder made with default rights comes out as 0755 and a file as 0644, open to
    // other users for reading. The private modes below can therefore not come from the umask. It
    // belongs to the whole process, so the old value is put back before the test ends.
    mode_t old = ::umask(022);
    auto mode = [](const fs::path& p) {
        struct stat sb {};
        ::stat(p.c_str(), &sb);
        // The mask drops the file type and keeps the permission bits. A path that cannot be read
        // leaves the zeroed struct, whose mode 0 matches none of the expected values.
        return sb.st_mode & 07777;
    };
    {
        app::Subsystems subs;
        auto st = app::setup({.add_folder = std::nullopt, .data_dir = t / "fresh"}, subs);
        EXPECT_EQ(mode(t / "fresh"), 0700u);
        EXPECT_EQ(mode(t / "fresh" / "backups"), 0700u);
        EXPECT_EQ(mode(t / "fresh" / "tarnikhub.sqlite"), 0600u);
        // A write makes SQLite create its -wal file if the database runs in that journal mode; the
        // check below applies when the file is there.
        st->db.lock()->exec("CREATE TABLE probe_t (x)");
        if (fs::exists(t / "fresh" / "tarnikhub.sqlite-wal")) {
            EXPECT_EQ(mode(t / "fresh" / "tarnikhub.sqlite-wal"), 0600u);
        }
    }
    // A folder left open by an older version is tightened at start-up.
    fs::create_directories(t / "old" / "backups");
    std::ofstream(t / "old" / "tarnikhub.sqlite-wal");
    fs::permissions(t / "old", fs::perms(0755));
    fs::permissions(t / "old" / "backups", fs::perms(0755));
    {
        app::Subsystems subs;
        auto st = app::setup({.add_folder = std::nullopt, .data_dir = t / "old"}, subs);
    }
    ::umask(old);
    EXPECT_EQ(mode(t / "old"), 0700u);
    EXPECT_EQ(mode(t / "old" / "backups"), 0700u);
    EXPECT_EQ(mode(t / "old" / "tarnikhub.sqlite"), 0600u);
}

TEST(Setup, BackupCopiesWithoutARowAreSweptAtStart) {
    test::TempDir t;
    fs::path kept, orphan = t / "data" / "backups" / "local_p" / "0000_cut-short.txt";
    {
        app::Subsystems subs;
        auto st = app::setup({.add_folder = std::nullopt, .data_dir = with_ext_root(t / "data")}, subs);
        // Both files are made after the first setup, so the sweep under test is the one in the
        // second.
        fs::create_directories(orphan.parent_path());
        kept = orphan.parent_path() / "1111_kept.txt";
        std::ofstream(kept) << "old";
        std::ofstream(orphan) << "secret old contents";
        // Declared after st and so destroyed before it: the lock is released while the state still
        // exists.
        auto db = st->db.lock();
        SQLite::Statement q(*db, "INSERT INTO backups (id,origin,path,file,ts,size) VALUES ('b1','local:p','kept.txt',?1,'2026-01-01T00:00:00+00:00',3)");
        // The row names the copy by its full path. The orphan lies in the same folder without a
        // row, which is the one difference that decides between them.
        q.bind(1, kept.string());
        q.exec();
    }
    app::Subsystems subs;
    auto st = app::setup({.add_folder = std::nullopt, .data_dir = with_ext_root(t / "data")}, subs);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(orphan));
}
