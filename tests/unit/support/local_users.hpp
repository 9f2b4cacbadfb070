#pragma once
// Throw-away local users and groups for tests that need other people on the test server's machine
// (the sshd runs here, and the tests run as root). Each is made by the test that uses it and removed at
// its end with every process it still runs, so a test sees only what its own users did.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "processes.hpp"
#include "shell.hpp"

namespace th::test {

// Ends every process of `uid` (the test's own user) and waits, a minute at most, until none is left.
inline void end_processes_of(uid_t uid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        auto pids = processes_of(uid);
        if (pids.empty() || std::chrono::steady_clock::now() > until) return;
        for (int p : pids) ::kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs a command that changes the user database: another program on the machine (another test run's
// sshd set-up, say) may hold its lock for a moment, so a refusal is tried again, for a minute at most.
inline bool change_users(const std::string& cmd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (sh(cmd).code == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

struct LocalGroup {
    std::string name;
    gid_t gid = 0;
    LocalGroup() : name("thbg" + new_uuid().substr(0, 8)) {
        if (!change_users("groupadd " + quote(name))) throw std::runtime_error("groupadd failed");
        gid = ::getgrnam(name.c_str())->gr_gid;
    }
    ~LocalGroup() { change_users("groupdel " + quote(name) + " 2>/dev/null; ! getent group " + quote(name) + " >/dev/null"); }
    LocalGroup(const LocalGroup&) = delete;
    LocalGroup& operator=(const LocalGroup&) = delete;
};

struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;                 // the user's own group
    std::vector<gid_t> groups;     // every group, its own first
    std::string sudoers;

    // A user in `member_of` (when given); with a password, one with a home, a login with that
    // password, and sudo without one that keeps the variables `sudo_keeps` (blank-separated) besides
    // those sudo keeps itself, and runs root's commands with `sudo_path` as their PATH when given.
    // `shell` is the login shell.
    explicit LocalUser(const LocalGroup* member_of, const std::string& sudo_login_password = "",
                       const std::string& shell = "/bin/sh", const std::string& sudo_keeps = "",
                       const std::string& sudo_path = "")
        : name("thbu" + new_uuid().substr(0, 8)) {
        std::string cmd = "useradd -s " + quote(shell) + " ";
        cmd += sudo_login_password.empty() ? "-M " : "-m ";
        if (member_of) cmd += "-G " + quote(member_of->name) + " ";
        if (!change_users(cmd + quote(name))) throw std::runtime_error("useradd failed");
        const struct passwd* pw = ::getpwnam(name.c_str());
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        groups = {gid};
        if (member_of) groups.push_back(member_of->gid);
        if (!sudo_login_password.empty()) {
            change_users("printf '%s:%s\\n' " + quote(name) + " " + quote(sudo_login_password) + " | chpasswd");
            sudoers = "/etc/sudoers.d/thb-test-" + name;
            {
                std::ofstream drop_in(sudoers + ".tmp");
                if (!sudo_keeps.empty()) drop_in << "Defaults:" << name << " env_keep += \"" << sudo_keeps << "\"\n";
                if (!sudo_path.empty()) drop_in << "Defaults:" << name << " secure_path = \"" << sudo_path << "\"\n";
                drop_in << name << " ALL=(ALL) NOPASSWD: ALL\n";
            }
            ::chmod((sudoers + ".tmp").c_str(), 0440);
            if (sh("visudo -cf " + quote(sudoers + ".tmp") + " >/dev/null && mv " + quote(sudoers + ".tmp") + " " +
                   quote(sudoers))
                    .code != 0)
                throw std::runtime_error("sudoers drop-in refused");
        }
    }
    ~LocalUser() {
        end_processes_of(uid);
        if (!sudoers.empty()) std::filesystem::remove(sudoers);
        change_users("userdel -r -f " + quote(name) + " >/dev/null 2>&1; ! id -u " + quote(name) + " >/dev/null 2>&1");
    }
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;
};

// A loop of system calls run by another user in a child process until this object ends. The child of
// a test process with many threads may call nothing that takes a lock or allocates: `loop` is plain
// system calls on what the caller prepared.
class AsUser {
  public:
    template <class F>
    AsUser(const LocalUser& u, F&& loop) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(u.groups.size(), u.groups.data()) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0)
                ::_exit(111);
            loop();
            ::_exit(0);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~AsUser() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

  private:
    pid_t pid_ = -1;
};

}  // namespace th::test
