#pragma once
// A stand-in for a program of the test server (`find`, `perl`), put first on a test user's PATH, that
// holds the deploy's work at a moment the test chooses, so that the test acts in that moment without
// racing for it: a fast or busy machine would pass a moment the test only watched for. While armed,
// its next start notes its pid and stops itself until the test lets it go (or ends it), then runs the
// real program. With `pass`, the real program starts at once and gets that many bytes of the
// standard input first; the rest waits, as over a link that stopped there. Every other start runs the
// real program at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "fixture_tree.hpp"
#include "local_users.hpp"
#include "login_shells.hpp"
#include "processes.hpp"
#include "shell.hpp"

namespace th::test {

class HeldProgram {
  public:
    // `name` on PATH, standing in for `real`.
    HeldProgram(const std::string& name, const std::string& real, uint64_t pass = 0)
        : state_(dir_ / "state") {
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directory(state_);
        // Whoever runs it, the login user or root through sudo, notes its pid there.
        fs::permissions(state_, fs::perms(0777));
        const std::string d = quote(state_.string());
        // The pid goes in whole (a file renamed into place); the test lets it go once it is stopped.
        const std::string note = "echo $$ >" + d + "/pid.tmp && mv " + d + "/pid.tmp " + d + "/pid && kill -STOP $$";
        std::ofstream out(dir_ / name, std::ios::trunc);
        out << "#!/bin/sh\n";
        if (pass == 0) {
            out << "if rmdir " << d << "/armed 2>/dev/null; then " << note << "; fi\n"
                << "exec " << real << " \"$@\"\n";
        } else {
            // head reads no byte past its count; cat passes the rest once the test lets it go. A shell of
            // its own notes the pid that stops: a subshell's $$ is its parent's.
            out << "if rmdir " << d << "/armed 2>/dev/null; then\n"
                << "  { head -c " << pass << "; exec /bin/sh -c " << quote(note + "; exec cat") << "; } | " << real
                << " \"$@\"\n"
                << "  exit\n"
                << "fi\n"
                << "exec " << real << " \"$@\"\n";
        }
        out.close();
        fs::permissions(dir_ / name, fs::perms(0755));
    }

    // The folder to put first on PATH.
    std::string folder() const { return dir_.str(); }

    // Root's PATH through sudo with the stand-in first (LocalUser's `sudo_path`).
    std::string sudo_path() const { return folder() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }

    // The stand-in first on the PATH of the commands that `u`, whose login shell is bash, runs over ssh
    // (Debian's bash reads ~/.bashrc for them).
    void first_on_path_of(const LocalUser& u) const {
        write_as(u, ".bashrc", "export PATH=" + quote(folder()) + ":\"$PATH\"\n", true);
    }

    // The next start is held.
    void arm() {
        std::error_code ec;
        fs::remove(state_ / "pid", ec);
        fs::create_directory(state_ / "armed");
        fs::permissions(state_ / "armed", fs::perms(0777));
    }

    // Waits until the stand-in holds, stopped: it stays so until let go. Its pid, or none when the
    // program never came there (the generous limit spent).
    std::optional<int> held(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        wait_until(
            [&] {
                pid_ = pid_in(state_ / "pid");
                return pid_ && stopped(*pid_);
            },
            limit);
        if (pid_ && !stopped(*pid_)) return std::nullopt;
        if (pid_) started_ = start_of(*pid_);
        return pid_;
    }

    // Lets a holding stand-in go on; disarms one that was never reached.
    void release() {
        std::error_code ec;
        fs::remove(state_ / "armed", ec);
        // Only the very process held: once it ended, its pid may be another's.
        if (pid_ && !started_.empty() && start_of(*pid_) == started_) ::kill(*pid_, SIGCONT);
        pid_.reset();
        started_.clear();
    }

    ~HeldProgram() { release(); }
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

  private:
    // The fields of /proc/<pid>/stat after the name: the state first.
    static std::string stat_of(int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
    }
    static bool stopped(int pid) { return stat_of(pid).rfind("T", 0) == 0; }
    // When the process started (the 22nd field of its stat), which tells it from a later one of its pid.
    static std::string start_of(int pid) {
        std::istringstream fields(stat_of(pid));
        std::string f;
        for (int i = 3; i <= 22 && fields >> f; ++i) {
        }
        return f;
    }

    TempDir dir_;
    fs::path state_;
    std::optional<int> pid_;
    std::string started_;
};

}  // namespace th::test
