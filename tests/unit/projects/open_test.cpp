/*
 * Runs the project_open command and checks which program it starts, in which working folder and
 * with which arguments. The environment puts a folder of small shell scripts first in PATH, and
 * each script writes down how it was called. Since the programs run detached, a test waits for
 * that record, compares it and deletes it before the next call. The refusal test checks the error
 * texts and that no record was written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "project_env.hpp"
#include "../support/waits.hpp"

using namespace th;
using namespace th::testing;

namespace {

// Stand-ins for the console, the editor and the file manager that record their working folder and
// arguments, one per line.
struct OpenEnv : ProjectEnv {
    // These initialisers may use base because the ProjectEnv part is constructed before the
    // members of OpenEnv.
    fs::path bin = base / "bin", rec = base / "rec", app = base / "my app";
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the empty fallback.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    OpenEnv() : ProjectEnv("open") {
        fs::create_directories(app / "sub dir");
        fs::create_directories(rec);
        for (std::string name : {"x-terminal-emulator", "code", "xdg-open", "my-term"}) {
            // The script writes to a .tmp file and then renames it, so the final name appears only
            // once the record is complete. Started in /w with the argument "/x/sub dir", it leaves
            // two lines, "/w" and "/x/sub dir"; the quoted "$@" keeps the space inside one
            // argument.
            write_file(bin / name, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                                       (rec / name).string() + ".tmp\" && mv \"" + (rec / name).string() +
                                       ".tmp\" \"" + (rec / name).string() + "\"\n");
            ::chmod((bin / name).c_str(), 0755);
        }
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        ::unsetenv("TERMINAL");
        add_project(app);
    }
    // PATH belongs to the whole process, so it is put back for the tests that run afterwards.
    ~OpenEnv() { ::setenv("PATH", old_path.c_str(), 1); }

    // Waits for the stand-in's record (the program runs detached) and takes it away.
    std::vector<std::string> record(const std::string& name) {
        fs::path f = rec / name;
        th::test::wait_until([&] { return fs::exists(f); });
        std::vector<std::string> lines;
        std::string text = read_file(f), line;
        // A line counts only once its newline is seen, which the script writes after every entry.
        // A file that is missing or empty gives no lines.
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        // Without the removal, the next wait for the same program would be met at once by this old
        // record.
        fs::remove(f);
        return lines;
    }
};

}  // namespace

TEST(ProjectOpen, StartsTheChosenProgramWithTheFolder) {
    OpenEnv env;
    // The editor and the file manager are expected to inherit this working folder and get the
    // target as an argument. The console instead starts in the target and gets no arguments, so
    // its record has one line.
    const std::string cwd = fs::current_path().string();
    const std::string target = env.app.string();

    EXPECT_TRUE(env.ok("project_open", Json{{"id", "p1"}, {"with", "terminal"}}).is_null());
    EXPECT_EQ(env.record("x-terminal-emulator"), (std::vector<std::string>{target}));
    env.ok("project_open", Json{{"id", "p1"}, {"with", "code"}, {"rel", nullptr}});
    EXPECT_EQ(env.record("code"), (std::vector<std::string>{cwd, target}));
    // Any word other than the known ones goes to the file manager, and "Terminal" shows that the
    // match is case-sensitive.
    for (std::string with : {"explorer", "", "Terminal", "anything"}) {
        env.ok("project_open", Json{{"id", "p1"}, {"with", with}});
        EXPECT_EQ(env.record("xdg-open"), (std::vector<std::string>{cwd, target})) << with;
    }
    env.ok("project_open", Json{{"id", "p1"}, {"with", "code"}, {"rel", "sub dir"}});
    EXPECT_EQ(env.record("code"), (std::vector<std::string>{cwd, target + "/sub dir"}));

    ::setenv("TERMINAL", "my-term", 1);
    // With TERMINAL set, its value replaces the default console program; my-term is found through
    // PATH.
    env.ok("project_open", Json{{"id", "p1"}, {"with", "terminal"}, {"rel", "sub dir"}});
    EXPECT_EQ(env.record("my-term"), (std::vector<std::string>{target + "/sub dir"}));
    // A file target: the console opens in the file's folder.
    write_file(env.app / "sub dir" / "notes.txt", "x");
    EXPECT_TRUE(env.ok("project_open", Json{{"id", "p1"}, {"with", "terminal"}, {"rel", "sub dir/notes.txt"}}).is_null());
    EXPECT_EQ(env.record("my-term"), (std::vector<std::string>{target + "/sub dir"}));
    ::unsetenv("TERMINAL");
}

TEST(ProjectOpen, RefusalsStartNothing) {
    OpenEnv env;
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(env.err("project_open", Json{{"id", "p1"}, {"with", "code"}, {"rel", "../.."}}).rfind("ACCESS_DENIED::", 0),
              0u);
    EXPECT_EQ(env.err("project_open", Json{{"id", "nope"}, {"with", "code"}}), "project not found");
    fs::remove(env.bin / "code");
    EXPECT_EQ(env.err("project_open", Json{{"id", "p1"}, {"with", "code"}}), "code: No such file or directory");
    // The project row stays in the database while its folder is gone, so the error comes from the
    // root and not from the lookup.
    fs::remove_all(env.app);
    EXPECT_EQ(env.err("project_open", Json{{"id", "p1"}, {"with", "terminal"}}),
              "project root not accessible: No such file or directory");
    EXPECT_TRUE(fs::is_empty(env.rec));
}
