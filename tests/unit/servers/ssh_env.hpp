#pragma once
// The test sshd started by scripts/with-services.sh (scripts/test-sshd.sh lists what it exports).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../core/core_fixtures.hpp"
#include "../support/dispatch.hpp"
#include "../support/error_of.hpp"
#include "../support/shell.hpp"
#include "../support/waits.hpp"
#include "core/dispatcher.hpp"
#include "core/ids.hpp"
#include "core/proc.hpp"
#include "servers/records.hpp"
#include "servers/services.hpp"
#include "servers/session_cache.hpp"

namespace th::test {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline bool have_sshd() {
    return !env("THB_SSH_PORT").empty() && !env("DBUS_SESSION_BUS_ADDRESS").empty();
}

#define TH_REQUIRE_SSHD() \
    if (!::th::test::have_sshd()) GTEST_SKIP() << "no test sshd (run through scripts/with-services.sh)"

// What `ssh-keygen -lf` prints for a public key file: "SHA256:..." .
inline std::string keygen_fingerprint(const std::string& pub) {
    ProcOutput o = run_with_timeout("ssh-keygen", {"-lf", pub}, std::nullopt, std::chrono::seconds(10));
    std::string s = o.out;
    size_t a = s.find("SHA256:");
    size_t b = s.find(' ', a);
    return s.substr(a, b - a);
}

inline std::string host_fingerprint() { return keygen_fingerprint(env("THB_SSH_DIR") + "/host_ed25519.pub"); }

// The commands the test sshd started for `user` so far, as its log tells ("Starting session: command").
inline size_t commands_of(const std::string& user) {
    std::ifstream in(env("THB_SSHD_LOG"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("Starting session: command for " + user + " ") != std::string::npos) ++n;
    return n;
}

// A state with a real database and a session cache whose limits suit tests.
struct SshFixture {
    StateFixture fx;
    std::unique_ptr<servers::SessionCache> sv;
    std::vector<std::string> ids;

    explicit SshFixture(servers::ConnectOptions opts = {}) {
        opts.connect_timeout = std::min(opts.connect_timeout, std::chrono::milliseconds(10'000));
        sv = std::make_unique<servers::SessionCache>(opts, platform::CredentialStore(std::chrono::seconds(10)));
    }
    ~SshFixture() {
        sv.reset();
        for (auto& id : ids)
            for (const char* k : {"password", "passphrase", "sudo"})
                try {
                    platform::CredentialStore().delete_secret(servers::secret_account(id, k));
                } catch (...) {
                }
    }
    AppState& st() { return *fx.st; }

    // Adds a server for the test sshd, trusted unless `trusted` is false.
    std::string add(const std::string& user, const std::optional<std::string>& password, bool trusted = true,
                    const std::string& auth = "password", const std::string& key_path = "",
                    bool use_sudo = false, const std::optional<std::string>& passphrase = std::nullopt,
                    const std::optional<std::string>& sudo = std::nullopt) {
        servers::ServerInput in;
        in.name = "test " + user;
        in.host = env("THB_SSH_HOST");
        in.port = static_cast<uint16_t>(std::stoi(env("THB_SSH_PORT")));
        in.username = user;
        in.auth_type = auth;
        in.key_path = key_path;
        in.use_sudo = use_sudo;
        std::string id = new_uuid();
        in.id = id;
        {
            auto db = st().db.lock();
            servers::upsert_server(*db, in);
            if (trusted) {
                SQLite::Statement q(*db, "UPDATE servers SET host_fingerprint=?2 WHERE id=?1");
                q.bind(1, id);
                q.bind(2, host_fingerprint());
                q.exec();
            }
        }
        ids.push_back(id);
        const auto& c = sv->credentials();
        c.store_secret(servers::secret_account(id, "password"), password);
        c.store_secret(servers::secret_account(id, "passphrase"), passphrase);
        c.store_secret(servers::secret_account(id, "sudo"), sudo);
        return id;
    }

    std::shared_ptr<servers::SshSession> connect(const std::string& id) { return sv->get_or_connect(st(), id); }
};

// An sshd of a test's own beside the shared one, for what depends on the server's settings: the same
// host keys, users, keys and stand-ins on a free port of its own, with the shared configuration's
// MaxSessions line replaced by `max_sessions` or, without one, left out (OpenSSH's own limit then
// holds), and `extra` lines at the end of it (a Match block, say). Its listener stops with the object;
// declare it before the sessions that use it.
struct OwnSshd {
    std::filesystem::path dir;
    int port = 0;
    pid_t pid = -1;

    explicit OwnSshd(std::optional<int> max_sessions, const std::string& extra = "") {
        char tmpl[] = "/tmp/thb-sshd-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ifstream in(env("THB_SSH_DIR") + "/sshd_config");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Another program may take the port between its choice and sshd's bind: a few tries.
        for (int attempt = 0; attempt < 10 && pid < 0; ++attempt) {
            port = free_port();
            std::ofstream out(dir / "sshd_config", std::ios::trunc);
            for (const auto& line : lines) {
                if (line.rfind("Port ", 0) == 0)
                    out << "Port " << port << "\n";
                else if (line.rfind("PidFile ", 0) == 0)
                    out << "PidFile " << (dir / "sshd.pid").string() << "\n";
                else if (line.rfind("MaxSessions ", 0) == 0) {
                    if (max_sessions) out << "MaxSessions " << *max_sessions << "\n";
                } else
                    out << line << "\n";
            }
            out << extra;
            out.close();
            start();
        }
        if (pid < 0) ADD_FAILURE() << "the test's own sshd did not start: " << log();
    }
    ~OwnSshd() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    OwnSshd(const OwnSshd&) = delete;
    OwnSshd& operator=(const OwnSshd&) = delete;

    // Ends the listener: the connections made so far stay, no new one is taken.
    void stop_listening() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string log() const {
        std::ifstream in(dir / "sshd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Points a server record of the fixture at this sshd.
    void serve(SshFixture& f, const std::string& id) const {
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "UPDATE servers SET port=?2 WHERE id=?1");
        q.bind(1, id);
        q.bind(2, port);
        q.exec();
    }

  private:
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }
    void start() {
        const std::string cfg = (dir / "sshd_config").string(), logfile = (dir / "sshd.log").string();
        std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", cfg};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        int rc = ::posix_spawn(&child, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return;
        bool exited = false;
        bool up = wait_until([&] {
            if (::waitpid(child, nullptr, WNOHANG) == child) exited = true;
            return exited || log().find("Server listening") != std::string::npos;
        });
        if (up && !exited) {
            pid = child;
        } else if (!exited) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
};

// The server commands through a dispatcher over the fixture's state and sessions.
struct SshCommands : SshFixture, CommandCalls<SshCommands> {
    Dispatcher d{fx.st};
    explicit SshCommands(servers::ConnectOptions opts = {}) : SshFixture(opts) {
        servers::register_commands(d.registry(), *sv);
    }
};

}  // namespace th::test
