/*
 * Drives the project file commands and the backups behind them against real folders on disk. Each
 * test builds its own FilesEnv, sends commands by name through the environment, then checks the
 * reply, the disk, and the tables and folders the program keeps for itself. Over the tests, a save
 * goes through these steps: check the path, copy the old content to a backup, write a temporary
 * file in the target's folder, put it in the target's place. Other tests cut that path short by a
 * refused path, a blocked backup folder, a size limit or a killed process. The code needs Linux
 * for its links, limits, fork and renameat2.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "core/error.hpp"
#include "project_env.hpp"
#include "projects/backups.hpp"
#include "projects/files.hpp"
#include "projects/services.hpp"

using namespace th;
using namespace th::testing;

namespace {

// A project folder beside a sentinel folder that must never change.
struct FilesEnv : ProjectEnv {
    // `outside` is a sibling of `app`, so `../outside` leads to it from the project folder. Tests
    // that check for escapes rely on this layout.
    fs::path app = base / "app";
    fs::path outside = base / "outside";
    std::string id;
    // The three links cover the three cases a path check must tell apart: a target outside the
    // project, a target inside it, and a target that does not exist. The project is registered
    // last, once its tree is complete.
    FilesEnv() : ProjectEnv("files") {
        write_file(app / "src" / "a.rs", "fn a() {}\n");
        write_file(outside / "sentinel.txt", "keep me");
        fs::create_directory_symlink(outside, app / "link_out");
        fs::create_directory_symlink(app / "src", app / "link_src");
        fs::create_symlink(base / "nowhere", app / "dangling");
        id = add_project(app);
    }
    // Every file below outside with its content.
    std::map<std::string, std::string> outside_state() {
        // Snapshots are compared as whole maps, so a file that was added, removed or changed makes
        // them differ.
        std::map<std::string, std::string> m;
        for (auto& e : fs::recursive_directory_iterator(base, fs::directory_options::none)) {
            // The prefix is compared as text: `app`, what lies below it, and also a sibling such
            // as `app2` are skipped. A new folder that must be watched needs a name that does not
            // begin like `app` or the data folder.
            if (e.path().string().rfind(app.string(), 0) == 0 || e.path().string().rfind(data.string(), 0) == 0)
                continue;
            m[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
        }
        return m;
    }
    // Searches the whole tree and matches the marker anywhere in a name, which is wider than
    // temp_files below. Links to folders are not followed, so a leftover behind `link_out` shows
    // up only when the search starts at `base`.
    bool has_temp_file(const fs::path& dir) {
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().find("thb-tmp-") != std::string::npos) return true;
        return false;
    }
    // Takes its argument by value, so adding the project id does not touch the caller's object.
    Json args(Json extra) {
        extra["projectId"] = id;
        return extra;
    }
};

}  // namespace

TEST(FileCommands, AttemptsToLeaveTheProjectChangeNothingOutside) {
    FilesEnv env;
    auto before = env.outside_state();
    // The list mixes steps upwards, an absolute path, a link followed by an existing and by a
    // missing path, a link without a target, more steps up than there are folders, and backslashes
    // used as separators.
    const char* attacks[] = {"../outside/sentinel.txt", "/etc/hostname", "link_out/sentinel.txt",
                             "link_out/new/deep.txt",  "dangling",       "../../../../../../../x",
                             "..\\outside\\sentinel.txt"};
    for (std::string rel : attacks) {
        SCOPED_TRACE(rel);
        // `rfind(prefix, 0)` can match only at position 0, so this means "starts with". The reason
        // after the prefix is left open here.
        EXPECT_EQ(env.err("fs_write", env.args({{"path", rel}, {"content", "x"}})).rfind("ACCESS_DENIED::", 0), 0u);
        EXPECT_EQ(env.err("fs_read", env.args({{"path", rel}})).rfind("ACCESS_DENIED::", 0), 0u);
        EXPECT_EQ(env.err("fs_list", env.args({{"path", rel}})).rfind("ACCESS_DENIED::", 0), 0u);
        // Reading, writing and listing have to follow the link and are refused. Creating, deleting
        // and renaming work on the entry itself, so `dangling` answers differently there:
        // CreateRenameDelete expects ALREADY_EXISTS, and the rename further down succeeds.
        if (rel != "dangling") {
            EXPECT_EQ(env.err("fs_create", env.args({{"path", rel}, {"isDir", false}})).rfind("ACCESS_DENIED::", 0), 0u);
            EXPECT_EQ(env.err("fs_delete", env.args({{"path", rel}})).rfind("ACCESS_DENIED::", 0), 0u);
            EXPECT_EQ(env.err("fs_rename", env.args({{"from", "src/a.rs"}, {"to", rel}})).rfind("ACCESS_DENIED::", 0), 0u);
            EXPECT_EQ(env.err("fs_rename", env.args({{"from", rel}, {"to", "src/b.rs"}})).rfind("ACCESS_DENIED::", 0), 0u);
        }
    }
    // A NUL byte cuts the path short where the system reads it: "..\0" is the folder above, "src/..\0"
    // the project folder itself.
    for (std::string rel : {std::string("..\0", 3), std::string("src/..\0", 7)}) {
        // The lengths 3 and 7 given above count the NUL. Without them the string would end before
        // it, and only plain `..` would be tested.
        EXPECT_EQ(env.err("fs_delete", env.args({{"path", rel}})), "ACCESS_DENIED::invalid path");
        EXPECT_EQ(env.err("fs_rename", env.args({{"from", rel}, {"to", "moved"}})), "ACCESS_DENIED::invalid path");
        // The added `x` puts the NUL in the middle of the path, so a check of the last character
        // alone would not be enough.
        EXPECT_EQ(env.err("fs_create", env.args({{"path", rel + "x"}, {"isDir", true}})), "ACCESS_DENIED::invalid path");
    }
    EXPECT_EQ(env.outside_state(), before);
    EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn a() {}\n");
    // A refused call must stop before the backup step too, or the content of an outside file could
    // end up among the copies.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups"), 0);

    // Deleting or renaming a link acts on the link, never on what it points to.
    env.ok("fs_delete", env.args({{"path", "link_out"}}));
    env.ok("fs_rename", env.args({{"from", "dangling"}, {"to", "dangling2"}}));
    env.ok("fs_delete", env.args({{"path", "link_src"}}));
    EXPECT_EQ(env.outside_state(), before);
    // symlink_status looks at the entry itself. Plain `exists` follows links and would also say
    // false for a link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(env.app / "link_out")));
    EXPECT_TRUE(fs::is_symlink(env.app / "dangling2"));
    // `link_src` pointed at `src`. The file still being there shows that the delete removed the
    // link and did not descend into the folder.
    EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn a() {}\n");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups"), 0);
}

TEST(FileCommands, ListingOrderAndEntries) {
    FilesEnv env;
    // The names are picked so that orders differ: by bytes `Banana` comes before `a.txt`, without
    // regard to case it comes last.
    write_file(env.app / "dir" / "Banana", "b");
    write_file(env.app / "dir" / "apple", "a");
    write_file(env.app / "dir" / "a.txt", "xyz");
    fs::create_directory(env.app / "dir" / "b");
    fs::create_directory(env.app / "dir" / "empty");
    Json list = env.ok("fs_list", env.args({{"path", "dir"}}));
    std::vector<std::string> names;
    for (auto& e : list) names.push_back(e["path"]);
    // Folders come first, then files, both without regard to case. `a.txt` precedes `apple`
    // because `.` sorts before `p`.
    EXPECT_EQ(names, (std::vector<std::string>{"dir/b", "dir/empty", "dir/a.txt", "dir/apple", "dir/Banana"}));
    // Index 2 is `dir/a.txt`, the first file after the two folders.
    Json a = list[2];
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    // The expected order is not alphabetical, so this also pins the order of the keys in the
    // reply.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "size", "modified", "permissions"}));
    EXPECT_EQ(a["size"], 3);
    EXPECT_TRUE(a["modified"].is_number_integer());
    EXPECT_TRUE(a["permissions"].is_null());
    // A folder reports size 0, whatever the file system says about it.
    EXPECT_EQ(list[0]["size"], 0);

    Json root = env.ok("fs_list", env.args({{"path", ""}}));
    bool saw_link = false;
    for (auto& e : root)
        if (e["name"] == "link_src") {
            saw_link = true;
            // `link_src` points to a folder, yet it is listed as a plain entry: the listing
            // describes the link, not its target.
            EXPECT_FALSE(e["isDir"].get<bool>());
            EXPECT_EQ(e["path"], "link_src");
        }
    EXPECT_TRUE(saw_link);
    // An empty folder gives an empty array, not null.
    EXPECT_EQ(env.ok("fs_list", env.args({{"path", "dir/empty"}})), Json::array());
    EXPECT_EQ(env.err("fs_list", env.args({{"path", "dir/apple"}})), "IO: Not a directory");
}

TEST(FileCommands, ReadLimitsAndText) {
    FilesEnv env;
    // The limit itself is still allowed: 5 * 1024 * 1024 = 5242880 bytes can be read, one byte
    // more gives FILE_TOO_LARGE.
    std::string exact(5 * 1024 * 1024, 'a');
    write_file(env.app / "exact.txt", exact);
    write_file(env.app / "big.txt", exact + "a");
    // A NUL counts as a sign of a binary file only within the first 8000 bytes. Index 7999 is the
    // last byte looked at, index 8000 the first one that is not.
    std::string nul7999(9000, 'x'), nul8000(9000, 'x');
    nul7999[7999] = '\0';
    nul8000[8000] = '\0';
    write_file(env.app / "nul7999", nul7999);
    write_file(env.app / "nul8000", nul8000);
    write_file(env.app / "bad.txt", "ok \xff end");
    write_file(env.app / "empty", "");

    EXPECT_EQ(env.ok("fs_read", env.args({{"path", "exact.txt"}})).get<std::string>().size(), exact.size());
    EXPECT_EQ(env.err("fs_read", env.args({{"path", "big.txt"}})), "FILE_TOO_LARGE");
    EXPECT_EQ(env.err("fs_read", env.args({{"path", "nul7999"}})), "BINARY_FILE");
    EXPECT_EQ(env.ok("fs_read", env.args({{"path", "nul8000"}})).get<std::string>().size(), 9000u);
    // The byte 0xFF can never occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF
    // BD, and the text around it stays.
    EXPECT_EQ(env.ok("fs_read", env.args({{"path", "bad.txt"}})), "ok \xEF\xBF\xBD end");
    EXPECT_EQ(env.ok("fs_read", env.args({{"path", "empty"}})), "");
    // Two rules in one path: a backslash separates folders, and a link that stays inside the
    // project may be followed.
    EXPECT_EQ(env.ok("fs_read", env.args({{"path", "link_src\\a.rs"}})), "fn a() {}\n");
    EXPECT_EQ(env.err("fs_read", env.args({{"path", "src"}})), "IO: Is a directory");
    EXPECT_EQ(env.err("fs_read", env.args({{"path", "missing"}})), "IO: No such file or directory");
    EXPECT_EQ(env.err("fs_read", Json{{"projectId", "nope"}, {"path", "x"}}), "project not found");
    // A pipe (or a device) is refused once opened, without waiting for a writer or reading forever.
    ASSERT_EQ(::mkfifo((env.app / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(env.err("fs_read", env.args({{"path", "pipe"}})), "IO: not a regular file");
    // The arguments are built by hand because the required key has to be missing. The message
    // names both the key and the command.
    EXPECT_EQ(env.err("fs_read", Json{{"projectId", env.id}}),
              "invalid args `path` for command `fs_read`: command fs_read missing required key path");
}

TEST(FileCommands, SaveBacksUpAndReplacesAtomically) {
    FilesEnv env;
    // New file in new folders: no backup.
    env.ok("fs_write", env.args({{"path", "new/deep/x.txt"}, {"content", "one"}}));
    EXPECT_EQ(read_file(env.app / "new" / "deep" / "x.txt"), "one");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups"), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. A new file
    // is expected to get 0666 without the masked bits, for example 0644 with a mask of 022.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(env.app / "new" / "deep" / "x.txt").permissions() & fs::perms::mask,
              static_cast<fs::perms>(0666 & ~mask));

    // Existing file: one backup per save, permission bits kept, no temporary file left.
    ::chmod((env.app / "src" / "a.rs").c_str(), 0750);
    env.ok("fs_write", env.args({{"path", "src/a.rs"}, {"content", "fn b() {}\r\n"}}));
    // Saving the same content again is still a save: it makes a second backup and a second
    // activity entry.
    env.ok("fs_write", env.args({{"path", "src/a.rs"}, {"content", "fn b() {}\r\n"}}));
    EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn b() {}\r\n");
    // 0750 means everything for the owner, read and execute for the group. A replacement file gets
    // fresh permissions unless they are carried over, so this fails if that step is lost.
    EXPECT_EQ(fs::status(env.app / "src" / "a.rs").permissions() & fs::perms::mask,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_FALSE(env.has_temp_file(env.app));
    Json list = env.ok("backups_list", Json{{"origin", "local:" + env.id}, {"path", "src/a.rs"}});
    ASSERT_EQ(list.size(), 2u);
    // The newest copy comes first. The comparison is strict, so two saves in quick succession need
    // different timestamps that also sort correctly as text.
    EXPECT_GT(list[0]["ts"].get<std::string>(), list[1]["ts"].get<std::string>());
    // Each copy holds the content from before its save: the older one the original text, the newer
    // one the result of the first save.
    EXPECT_EQ(env.ok("backup_read", Json{{"id", list[1]["id"]}}), "fn a() {}\n");
    EXPECT_EQ(env.ok("backup_read", Json{{"id", list[0]["id"]}}), "fn b() {}\r\n");
    // backups_list takes the path literally. The backslash form, which the file commands accept,
    // finds nothing here.
    EXPECT_EQ(env.ok("backups_list", Json{{"origin", "local:" + env.id}, {"path", "src\\a.rs"}}), Json::array());
    // The colon of the origin becomes an underscore in the folder name. A copy's name is an id of
    // 36 characters, an underscore and the file's name, so cutting off 36 leaves `_a.rs`.
    for (auto& e : fs::directory_iterator(env.data / "backups" / ("local_" + env.id)))
        EXPECT_EQ(e.path().filename().string().substr(36), "_a.rs");

    // Activity: one entry per successful save, none for a failure.
    auto saves = env.count("SELECT COUNT(*) FROM activity WHERE level='info' AND category='files' AND message='Saved src/a.rs'");
    EXPECT_EQ(saves, 2);

    // A folder (also the project folder) is no file: nothing backed up, nothing left beside it.
    EXPECT_EQ(env.err("fs_write", env.args({{"path", "src"}, {"content", "x"}})), "IO: Is a directory");
    EXPECT_EQ(env.err("fs_write", env.args({{"path", ""}, {"content", "x"}})), "IO: Is a directory");
    // The search starts at `base` because a temporary file beside the project folder itself would
    // lie there, not in `app`.
    EXPECT_FALSE(env.has_temp_file(env.base));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM activity WHERE message='Saved src'"), 0);

    // Names up to the system's limit save, new or replaced.
    for (size_t len : {243u, 250u, 255u}) {
        // `.txt` takes four bytes of the length. At 255 bytes the name fills the limit, so a
        // temporary name made by adding to the target's name would not fit.
        std::string name = std::string(len - 4, 'n') + ".txt";
        env.ok("fs_write", env.args({{"path", name}, {"content", "1"}}));
        env.ok("fs_write", env.args({{"path", name}, {"content", "2"}}));
        EXPECT_EQ(read_file(env.app / name), "2") << len;
    }
    EXPECT_FALSE(env.has_temp_file(env.app));
}

TEST(FileCommands, SeveralSavesOfOneNewFileAtOnceLeaveOneWhole) {
    FilesEnv env;
    std::vector<std::string> contents;
    // Each content is 64 KiB of a single letter, `a` to `h`, so a file mixed from two saves equals
    // none of them.
    for (int i = 0; i < 8; ++i) contents.push_back(std::string(64 << 10, static_cast<char>('a' + i)));
    std::vector<std::thread> savers;
    // The threads hold references into `contents`, so the vector must not change or go away before
    // they are joined.
    for (const auto& c : contents)
        savers.emplace_back([&env, &c] {
            try {
                // This calls the function behind the command directly. Exceptions are caught
                // inside the thread, since one that leaves a thread ends the whole test program.
                projects::write_project_file(*env.state, env.id, "src/race.txt", c);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : savers) t.join();
    // Which save comes last is open. The test asks only that the result is one of the eight,
    // complete.
    EXPECT_NE(std::find(contents.begin(), contents.end(), read_file(env.app / "src" / "race.txt")), contents.end());
    EXPECT_FALSE(env.has_temp_file(env.app));
    // The `saving` folder may never have been made; if it exists, no note may be left in it.
    EXPECT_TRUE(!fs::exists(env.data / "saving") || fs::is_empty(env.data / "saving"));
}

TEST(FileCommands, SaveThatFailsMidwayLeavesTheOldFileWhole) {
    FilesEnv env;
    // The file-size limit makes the write of the new content fail after its first megabyte.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
    // `old` is needed to lift the limit again for the tests that follow.
    rlimit old{}, lim{1 << 20, RLIM_INFINITY};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
    // again, so lowering that one would make the later reset fail.
    lim.rlim_max = old.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    // 2 MiB of content against a limit of 1 MiB. The error is stored and checked only after the
    // limit is back.
    std::string err = env.err("fs_write", env.args({{"path", "src/a.rs"}, {"content", std::string(2 << 20, 'z')}}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(err, "IO: File too large");
    EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn a() {}\n");
    EXPECT_FALSE(env.has_temp_file(env.app));
}

namespace {

// Saves `bytes` to `rel` in a child process that the system kills once it has written 1 MiB of the
// temporary file (the file-size limit's signal), the way a crash cuts a save short.
void save_killed_midway(FilesEnv& env, const std::string& rel, size_t bytes) {
    // The ASSERT lines leave only this helper when they fail; the calling test goes on. `bytes`
    // must be above 1 MiB, or the child ends normally and the last check fails.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The core size is set to 0 because this signal would otherwise leave a core dump.
        rlimit core{0, 0}, size{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_CORE, &core);
        ::setrlimit(RLIMIT_FSIZE, &size);
        // A child inherits ignored signals, and the test above ignores this one. Without the reset
        // the write would merely fail and the save would clean up after itself.
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            // A connection of its own: the parent's is not carried across the fork.
            AppState st(open_database(env.data / "tarnikhub.sqlite"), env.data, false);
            projects::write_project_file(st, env.id, rel, std::string(bytes, 'z'));
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    // Waiting until the child is gone means its leftovers are final when the caller looks at the
    // folders.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not cut short";
}

// Looks at one folder only and wants the marker at the start of the name. It returns the paths, so
// that a test can tell which file was left, not just that there was one.
std::vector<fs::path> temp_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".thb-tmp-")) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(FileCommands, SavesCutShortLeaveNoTemporaryAfterTheNextStart) {
    FilesEnv env;
    write_file(env.app / "sub" / "b.txt", "b");
    // Replacing an existing file leaves its temporary file behind when killed, so these two calls
    // give the sweep one leftover in `src` and one in `sub`.
    save_killed_midway(env, "src/a.rs", 2 << 20);
    save_killed_midway(env, "sub/b.txt", 2 << 20);
    // A new file cut short leaves nothing at all, even before the next start.
    save_killed_midway(env, "src/new.rs", 2 << 20);
    EXPECT_FALSE(fs::exists(fs::symlink_status(env.app / "src" / "new.rs")));
    // The single leftover belongs to `a.rs`; the save of `new.rs` added none.
    ASSERT_EQ(temp_files(env.app / "src").size(), 1u);
    EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn a() {}\n");
    // Before the next start, the folder of one cut-short save is moved outside and a link to it put
    // in its place: the sweep must not follow it.
    fs::rename(env.app / "sub", env.outside / "moved");
    fs::create_directory_symlink(env.outside / "moved", env.app / "sub");
    // Taken after the move, so the paths are those the leftover has outside, which is what the
    // check after the sweep compares with.
    auto outside_temps = temp_files(env.outside / "moved");
    ASSERT_EQ(outside_temps.size(), 1u);
    // A file of the user's that merely looks like ours is not the program's to remove.
    write_file(env.app / "src" / ".thb-tmp-0badf00d", "mine");

    // Stands for the next start of the program.
    projects::sweep_stale_saves(*env.state);
    // The leftover of `a.rs` is gone, the user's lookalike stays. The name alone therefore must
    // not decide what is removed.
    EXPECT_EQ(temp_files(env.app / "src"), std::vector<fs::path>{env.app / "src" / ".thb-tmp-0badf00d"});
    EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn a() {}\n");
    EXPECT_EQ(temp_files(env.outside / "moved"), outside_temps);
    // The note about `sub` is dropped as well, although its temporary file could not be reached,
    // so it is not tried again at each start.
    EXPECT_TRUE(fs::is_empty(env.data / "saving"));
    // A whole save leaves no note behind.
    env.ok("fs_write", env.args({{"path", "src/a.rs"}, {"content", "new"}}));
    env.ok("fs_write", env.args({{"path", "src/new.rs"}, {"content", "fresh"}}));
    EXPECT_EQ(read_file(env.app / "src" / "new.rs"), "fresh");
    EXPECT_TRUE(fs::is_empty(env.data / "saving"));
    EXPECT_EQ(temp_files(env.app / "src"), std::vector<fs::path>{env.app / "src" / ".thb-tmp-0badf00d"});
}

TEST(FileCommands, NoBackupNoChange) {
    FilesEnv env;
    // The copy's folder cannot be made: saving over and deleting the file both stop before touching it.
    write_file(env.data / "backups" / ("local_" + env.id), "in the way");
    // Both commands get the same arguments; the delete has no use for `content`.
    for (const char* cmd : {"fs_write", "fs_delete"}) {
        std::string err = env.err(cmd, env.args({{"path", "src/a.rs"}, {"content", "new"}}));
        EXPECT_EQ(err.rfind("IO: ", 0), 0u) << cmd << ": " << err;
        EXPECT_EQ(read_file(env.app / "src" / "a.rs"), "fn a() {}\n") << cmd;
    }
    EXPECT_FALSE(env.has_temp_file(env.app));
    // A failed backup leaves no row and no activity entry, so the tables never speak of a copy or
    // a save that did not happen.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups"), 0);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM activity WHERE category='files'"), 0);
    // A new file needs no backup and is saved all the same.
    env.ok("fs_write", env.args({{"path", "src/new.rs"}, {"content", "new"}}));
    EXPECT_EQ(read_file(env.app / "src" / "new.rs"), "new");
}

TEST(FileCommands, CreateRenameDelete) {
    FilesEnv env;
    // Missing parent folders are made along the way, for files as well as folders.
    env.ok("fs_create", env.args({{"path", "a/b/c.txt"}, {"isDir", false}}));
    EXPECT_TRUE(fs::is_regular_file(env.app / "a" / "b" / "c.txt"));
    env.ok("fs_create", env.args({{"path", "x/y"}, {"isDir", true}}));
    EXPECT_TRUE(fs::is_directory(env.app / "x" / "y"));
    // A taken name is refused whatever kind of entry holds it: a folder over a file, a file over a
    // folder.
    EXPECT_EQ(env.err("fs_create", env.args({{"path", "a/b/c.txt"}, {"isDir", true}})), "ALREADY_EXISTS");
    EXPECT_EQ(env.err("fs_create", env.args({{"path", "src"}, {"isDir", false}})), "ALREADY_EXISTS");
    // A check that follows links would find nothing here, yet the name is taken by the link
    // itself.
    EXPECT_EQ(env.err("fs_create", env.args({{"path", "dangling"}, {"isDir", false}})), "ALREADY_EXISTS");

    env.ok("fs_rename", env.args({{"from", "a/b/c.txt"}, {"to", "x/y/c2.txt"}}));
    EXPECT_TRUE(fs::exists(env.app / "x" / "y" / "c2.txt"));
    EXPECT_EQ(env.err("fs_rename", env.args({{"from", "x"}, {"to", "src"}})), "ALREADY_EXISTS");
    EXPECT_EQ(env.err("fs_rename", env.args({{"from", "nope"}, {"to", "nope2"}})), "IO: No such file or directory");

    EXPECT_EQ(env.err("fs_delete", env.args({{"path", ""}})), "ACCESS_DENIED::cannot delete the project root");
    // `src/..` comes out as the project folder, so the check must look at the resolved path and
    // not just for an empty one.
    EXPECT_EQ(env.err("fs_delete", env.args({{"path", "src/.."}})), "ACCESS_DENIED::cannot delete the project root");
    env.ok("fs_delete", env.args({{"path", "x"}}));
    EXPECT_FALSE(fs::exists(env.app / "x"));
    // Deleting a folder makes no copies, even though `x/y/c2.txt` was in it. Only the delete of a
    // single file below adds a backup.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups"), 0);
    env.ok("fs_delete", env.args({{"path", "src/a.rs"}}));
    EXPECT_FALSE(fs::exists(env.app / "src" / "a.rs"));
    Json list = env.ok("backups_list", Json{{"origin", "local:" + env.id}, {"path", "src/a.rs"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(env.ok("backup_read", Json{{"id", list[0]["id"]}}), "fn a() {}\n");
    // Deletions are logged as warnings, saves as info.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM activity WHERE level='warning' AND message='Deleted src/a.rs'"), 1);
    EXPECT_EQ(env.err("fs_delete", env.args({{"path", "src/a.rs"}})), "IO: No such file or directory");
}

TEST(Backups, ListingCapAndForgedRows) {
    FilesEnv env;
    // Sixty saves make sixty copies, each of the content before it: the first holds the original
    // text, the last holds "58", since "59" is what the file contains now.
    for (int i = 0; i < 60; ++i) env.ok("fs_write", env.args({{"path", "src/a.rs"}, {"content", std::to_string(i)}}));
    Json list = env.ok("backups_list", Json{{"origin", "local:" + env.id}, {"path", "src/a.rs"}});
    // The cap of 50 applies to the listing only; all 60 rows stay in the table.
    EXPECT_EQ(list.size(), 50u);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups"), 60);
    EXPECT_EQ(env.ok("backup_read", Json{{"id", list[0]["id"]}}), "58");
    EXPECT_EQ(list[0].dump().substr(0, 7), R"({"id":")");
    std::vector<std::string> keys;
    for (auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "origin", "path", "ts", "size"}));

    {
        // The inner scope gives the connection back before the commands below need the same
        // database.
        auto db = env.state->db.lock();
        db->exec("INSERT INTO backups (id,origin,path,file,ts,size) VALUES ('forged','local:p1','x','" +
                 (env.outside / "sentinel.txt").string() + "','2026-01-01T00:00:00+00:00',7)");
        // As text this path begins with the backups folder, but its `..` steps lead out to the
        // sentinel. Comparing prefixes without resolving the path would let it through.
        db->exec("INSERT INTO backups (id,origin,path,file,ts,size) VALUES ('dots','local:p1','x','" +
                 (env.data / "backups" / ".." / ".." / "outside" / "sentinel.txt").string() +
                 "','2026-01-01T00:00:00+00:00',7)");
        // This path is inside the backups folder, so it passes the check and fails only when the
        // file is opened.
        db->exec("INSERT INTO backups (id,origin,path,file,ts,size) VALUES ('gone','local:p1','x','" +
                 (env.data / "backups" / "missing").string() + "','2026-01-01T00:00:00+00:00',7)");
    }
    EXPECT_EQ(env.err("backup_read", Json{{"id", "forged"}}), "ACCESS_DENIED::backup path");
    EXPECT_EQ(env.err("backup_read", Json{{"id", "dots"}}), "ACCESS_DENIED::backup path");
    EXPECT_EQ(env.err("backup_read", Json{{"id", "gone"}}), "IO: No such file or directory");
    EXPECT_EQ(env.err("backup_read", Json{{"id", "none"}}), "backup not found");
}

TEST(Backups, CopyNames) {
    const std::string u = "01234567-89ab-cdef-0123-456789abcdef";
    // Each space or bracket becomes one underscore, so " (" turns into two. Letters outside ASCII,
    // digits, dots and hyphens are kept, as the next case shows.
    EXPECT_EQ(projects::backup_file_name(u, "my file (1).txt"), u + "_my_file__1_.txt");
    EXPECT_EQ(projects::backup_file_name(u, "گزارش-۱.md"), u + "_گزارش-۱.md");
    EXPECT_EQ(projects::backup_file_name(u, ""), u + "_");
    // A long name is cut at a character boundary so the whole stays within 255 bytes.
    std::string persian;
    for (int i = 0; i < 200; ++i) persian += "ب";
    std::string name = projects::backup_file_name(u, persian);
    EXPECT_LE(name.size(), 255u);
    // The id and its underscore take 37 bytes, which leaves 255 - 37 = 218. The letter used has
    // two bytes in UTF-8, so 109 of the 200 letters fit; an even rest means none was cut in half.
    EXPECT_EQ(name.size(), 37u + 218u);
    EXPECT_EQ((name.size() - 37) % 2, 0u);

    FilesEnv env;
    projects::write_backup(*env.state, "remote:s1", "/etc/nginx/nginx.conf", "nginx.conf", "server {}");
    auto dir = env.data / "backups" / "remote_s1";
    ASSERT_TRUE(fs::is_directory(dir));
    auto it = fs::directory_iterator(dir);
    EXPECT_EQ(read_file(it->path()), "server {}");
    Json list = env.ok("backups_list", Json{{"origin", "remote:s1"}, {"path", "/etc/nginx/nginx.conf"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["size"], 9);
    // The origin becomes a folder name, so one with a slash or made of `..` must be refused before
    // anything is written.
    for (std::string origin : {"remote:../../x", "..", "remote:a/b"}) {
        try {
            projects::write_backup(*env.state, origin, "p", "n", "x");
            ADD_FAILURE() << origin;
        } catch (const AppError& e) {
            EXPECT_EQ(e.display(), "ACCESS_DENIED::backup path");
        }
    }
    EXPECT_FALSE(fs::exists(env.base / "x"));
}

TEST(FileCommands, AFolderSwappedForALinkMeanwhileLeadsNowhereOutside) {
    FilesEnv env;
    const auto before = env.outside_state();  // taken before the link below, which is inside the project
    // `real` is never swapped. It gives the renames below a fixed place inside the project to move
    // files from and to.
    fs::create_directories(env.app / "real");
    write_file(env.app / "real" / "sentinel.txt", "inside");
    std::atomic<bool> stop{false};
    // Swaps app/dir between a folder of the project and a link to the outside folder, as fast as it can.
    fs::create_directories(env.app / "dir");
    write_file(env.app / "dir" / "sentinel.txt", "inside");
    fs::create_directory_symlink(env.outside, env.app / "dirlink");
    // RENAME_EXCHANGE swaps both names in one step, so `dir` exists at every moment, either as
    // folder or as link. A check made before the swap can thus be out of date when the path is
    // used.
    std::thread swapper([&] {
        const std::string a = (env.app / "dir").string(), b = (env.app / "dirlink").string();
        while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int i = 0;
    while (std::chrono::steady_clock::now() < until) {
        // Seven names in turn, so the calls meet both free and taken names.
        std::string n = std::to_string(i++ % 7);
        // The results of these calls are ignored: depending on the moment of the swap, success and
        // refusal are both right. What counts is the state afterwards.
        env.call("fs_write", env.args({{"path", "dir/sentinel.txt"}, {"content", "changed!"}}));
        env.call("fs_write", env.args({{"path", "dir/new" + n + ".txt"}, {"content", "x"}}));
        env.call("fs_create", env.args({{"path", "dir/made" + n}, {"isDir", false}}));
        env.call("fs_create", env.args({{"path", "dir/sub" + n + "/deep"}, {"isDir", true}}));
        env.call("fs_rename", env.args({{"from", "real/sentinel.txt"}, {"to", "dir/moved.txt"}}));
        env.call("fs_rename", env.args({{"from", "dir/moved.txt"}, {"to", "real/sentinel.txt"}}));
        env.call("fs_rename", env.args({{"from", "dir/sentinel.txt"}, {"to", "real/stolen" + n}}));
        env.call("fs_delete", env.args({{"path", "dir/sentinel.txt"}}));
        auto [ok, v] = env.call("fs_read", env.args({{"path", "dir/sentinel.txt"}}));
        // "keep me" exists only in the outside sentinel, so reading it would prove that the link
        // was followed. This must stay an EXPECT: leaving the test before the join would destroy a
        // running thread and end the program.
        EXPECT_FALSE(ok && v == "keep me") << "read the outside file";
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(env.outside_state(), before);
    for (auto& e : fs::directory_iterator(env.app / "real"))
        EXPECT_NE(read_file(e.path()), "keep me") << e.path();
    // "keep me" has 7 bytes, while the contents used inside have 6 ("inside"), 8 ("changed!") and
    // 1 ("x"). A copy of size 7 could only come from the outside file.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM backups WHERE path LIKE 'dir/%' AND size=7"), 0);
}
