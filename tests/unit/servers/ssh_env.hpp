#pragma once
// The test sshd started by scripts/with-services.sh (scripts/test-sshd.sh lists what it exports).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../core/core_fixtures.hpp"
#include "../support/dispatch.hpp"
#include "../support/error_of.hpp"
#include "../support/shell.hpp"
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

// The server commands through a dispatcher over the fixture's state and sessions.
struct SshCommands : SshFixture, CommandCalls<SshCommands> {
    Dispatcher d{fx.st};
    SshCommands() { servers::register_commands(d.registry(), *sv); }
};

}  // namespace th::test
