/*
 * Runs install_update on a small program tree in a temporary folder and checks the files
 * afterwards. The fixture fills job with a program, a downloaded package and its checksum; a test
 * then spoils one part of that and calls the install, directly or through fails(). On success the
 * package takes the program's place and the former program stays beside it. The failure tests
 * check that the program and the package are as they were.
 */
#include "tarnik-update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "tarnik-update/download.hpp"
#include "update_fixture.hpp"

using namespace th;
using namespace th::update;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

struct UpdateInstall : ::testing::Test {
    TempDir dir;
    InstallJob job;
    const std::string old_bytes = "#!/bin/sh\necho old\n";
    const std::string new_bytes = package_bytes(70000);

    // Leaves job ready to install. The desktop entry's folder exists but the entry does not, so a
    // test that needs one writes it.
    UpdateInstall() {
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "cache");
        fs::create_directories(dir / "data/applications");
        job.exe = dir / "app/tarnikhub";
        job.package = dir / "cache/update-1.6.0";
        job.sha256 = sha256_of(new_bytes);
        job.version = "1.6.0";
        job.desktop_entry = dir / "data/applications/com.tarnikhub.app.desktop";
        write_file(job.exe, old_bytes);
        fs::permissions(job.exe, fs::perms(0755));
        write_file(job.package, new_bytes);
    }
    std::string fails() {
        try {
            install_update(job);
        } catch (const AppError& e) {
            return e.display();
        }
        return "no failure";
    }
    // Not usable when the test itself puts something at tarnikhub.new, since that path must be
    // absent here.
    void expect_unchanged() {
        EXPECT_EQ(read_file(job.exe), old_bytes);
        EXPECT_FALSE(fs::exists(old_exe_path(job.exe)));
        EXPECT_FALSE(fs::exists(dir / "app/tarnikhub.new"));
        EXPECT_EQ(read_file(job.package), new_bytes);
    }
};

}  // namespace

TEST_F(UpdateInstall, ReplacesTheProgramAndKeepsTheOldOneAside) {
    // A side copy from an earlier update must not block the move; it is replaced by the program
    // being retired.
    write_file(old_exe_path(job.exe), "stale side copy");
    write_file(job.desktop_entry, "[Desktop Entry]\nName=TarnikHub\nX-TarnikHub-Version=1.5.3\nExec=x\n");
    ::umask(077);
    install_update(job);
    ::umask(022);
    EXPECT_EQ(read_file(job.exe), new_bytes);
    // Under the umask of 077 a newly created file gets at most 0700, so 0755 shows that the mode
    // is set explicitly and not left to file creation.
    EXPECT_EQ(fs::status(job.exe).permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(old_exe_path(job.exe)), old_bytes);
    EXPECT_FALSE(fs::exists(job.package));
    EXPECT_FALSE(fs::exists(dir / "app/tarnikhub.new"));
    // Only the version line changes; the lines around it keep their text and order.
    EXPECT_EQ(read_file(job.desktop_entry), "[Desktop Entry]\nName=TarnikHub\nX-TarnikHub-Version=1.6.0\nExec=x\n");

    remove_old_exe(job.exe);
    EXPECT_FALSE(fs::exists(old_exe_path(job.exe)));
    remove_old_exe(job.exe);  // nothing left: no failure
}

TEST_F(UpdateInstall, TheEntryIsChangedOnlyWhenItExists) {
    install_update(job);
    EXPECT_FALSE(fs::exists(job.desktop_entry));
    write_file(job.desktop_entry, "[Desktop Entry]\nName=TarnikHub\n");
    record_installed_version(job.desktop_entry, "1.7.0");
    // With no version line to replace, one is inserted right after the group header, which keeps
    // the key inside that group.
    EXPECT_EQ(read_file(job.desktop_entry), "[Desktop Entry]\nX-TarnikHub-Version=1.7.0\nName=TarnikHub\n");
}

TEST_F(UpdateInstall, AFailedCopyPutsTheProgramBack) {
    // A directory already holds the name the copy needs. By then the program has been moved aside,
    // so the install has to move it back, leaving no side copy.
    fs::create_directories(dir / "app/tarnikhub.new");  // the copy cannot be created
    std::string text = fails();
    EXPECT_EQ(text.rfind(kCopyFailed, 0), 0u) << text;
    EXPECT_EQ(read_file(job.exe), old_bytes);
    EXPECT_FALSE(fs::exists(old_exe_path(job.exe)));
    EXPECT_EQ(read_file(job.package), new_bytes);
}

TEST_F(UpdateInstall, APackageChangedSinceItsDownloadIsRefused) {
    // Changing the expected checksum has the same effect as changing the package, and keeps
    // new_bytes valid for the comparison in expect_unchanged().
    job.sha256 = sha256_of("something else");
    EXPECT_EQ(fails(), kHashMismatch);
    expect_unchanged();
}

TEST_F(UpdateInstall, AReadOnlyProgramFolderChangesNothing) {
    // Without write permission on the folder, neither the move aside nor the copy can work. The
    // message expected below is that of the move, which comes first.
    fs::permissions(dir / "app", fs::perms(0555));
    // The child below runs under another user id and has to be able to pass through the temporary
    // folder.
    fs::permissions(dir.path(), fs::perms(0755));
    std::string text;
    if (::geteuid() != 0) {
        text = fails();
    } else {
        // Root writes anywhere: run the installation as an ordinary user in a child process.
        int fds[2];
        // The child has its own copy of memory after fork, so its failure text has to come back
        // through a pipe.
        ASSERT_EQ(::pipe(fds), 0);
        // Opens the package's folder to the other user, so that the program folder stays the only
        // obstacle.
        fs::permissions(dir / "cache", fs::perms(0777));
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. _exit ends the child without running the exit handlers and buffers
            // inherited from the test runner.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            std::string t = fails();
            if (::write(fds[1], t.data(), t.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its write end, so read returns 0 once the child exits. Reading
        // before waitpid also means a full pipe cannot block the child.
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit codes 2 and 3 mean the child could not switch user or report, so text would say
        // nothing about the install.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(text.rfind(kMoveAsideFailed, 0), 0u) << text;
    // Makes the folder writable again, as removing its files needs.
    fs::permissions(dir / "app", fs::perms(0755));
    expect_unchanged();
}
