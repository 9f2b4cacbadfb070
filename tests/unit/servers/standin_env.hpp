#pragma once
// The server-side stand-ins of the test sshd (tests/stand-ins/remote): their state folder for one login
// user and the record of the calls they received. Tests of one user run one at a time (a lock file),
// as the folder is shared by every test that logs in as that user.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/activity.hpp"
#include "servers/exec.hpp"
#include "ssh_env.hpp"

namespace th::test {

struct StandinCall {
    std::string program, runner;
    std::vector<std::string> args;
};

class StandinState {
  public:
    explicit StandinState(const std::string& user) {
        namespace fs = std::filesystem;
        const fs::path root = env("THB_SSH_STANDIN_STATE");
        lock_ = ::open((root / (user + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        dir_ = root / user;
        fs::remove_all(dir_);
        for (const char* sub : {"", "systemd", "docker", "journal"}) {
            fs::create_directories(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::all);
        }
        clear_calls();
    }
    ~StandinState() {
        std::filesystem::remove_all(dir_);
        if (lock_ >= 0) ::close(lock_);
    }
    StandinState(const StandinState&) = delete;
    StandinState& operator=(const StandinState&) = delete;

    void write(const std::string& rel, const std::string& content) const {
        std::ofstream(dir_ / rel, std::ios::binary | std::ios::trunc) << content;
        std::filesystem::permissions(dir_ / rel, std::filesystem::perms::all);
    }
    void remove(const std::string& rel) const { std::filesystem::remove(dir_ / rel); }
    const std::filesystem::path& dir() const { return dir_; }

    // The calls received so far, oldest first; clear_calls() forgets them.
    std::vector<StandinCall> calls() const {
        std::vector<StandinCall> out;
        std::ifstream in(dir_ / "calls.log");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("@@ ", 0) == 0) {
                std::istringstream w(line.substr(3));
                StandinCall c;
                w >> c.program >> c.runner;
                out.push_back(std::move(c));
            } else if (line.rfind("  ", 0) == 0 && !out.empty()) {
                out.back().args.push_back(line.substr(2));
            }
        }
        return out;
    }
    // The log is made writable for all: the login user and root both append to it.
    void clear_calls() const { write("calls.log", ""); }

  private:
    int lock_ = -1;
    std::filesystem::path dir_;
};

// A server of the test sshd for the user named by the variable `user_var`: password login, sudo for
// root, and that user's stand-in state.
struct StandinServer {
    SshFixture f;
    std::string user;
    StandinState state;
    std::string id;
    explicit StandinServer(const char* user_var)
        : user(env(user_var)), state(user), id(f.add(user, env("THB_SSH_PASSWORD"), true, "password", "", true)) {}
};

// Stops the login user's pm2 daemon, which any pm2 call starts, when the test ends.
struct Pm2Kill {
    std::shared_ptr<servers::SshSession> session;
    ~Pm2Kill() {
        try {
            servers::exec(session, "pm2 kill", std::chrono::seconds(30));
        } catch (...) {
        }
    }
};

// The activity rows of the services category, newest first.
inline std::vector<ActivityEntry> service_rows(AppState& st) {
    auto db = st.db.lock();
    return query_activity(db.conn(), 100, std::string("services"));
}

}  // namespace th::test
