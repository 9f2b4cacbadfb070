#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/credentials.hpp"
#include "servers/ssh_session.hpp"
#include "servers/terminals.hpp"

namespace th {
struct AppState;
}

namespace th::servers {

// The servers subsystem's state: one open connection per server id, shared by every operation, and the
// credential store its secrets live in. Created once by the application and handed to the commands and
// to the summaries that list the connected servers.
class SessionCache {
  public:
    explicit SessionCache(ConnectOptions opts = {}, platform::CredentialStore creds = platform::CredentialStore())
        : opts_(opts), creds_(creds) {}
    ~SessionCache();

    // The cached connection while it is open, else a new one (which replaces a closed entry). The map
    // lock is held only for the lookup and the insertion, never while connecting. A connection that
    // another call opened and cached meanwhile is used instead of this call's, which is closed; one
    // whose server was disconnected meanwhile is closed and fails. Throws AppError.
    std::shared_ptr<SshSession> get_or_connect(AppState& st, const std::string& id);
    // Removes the server's entry and its terminals and closes the connection with every further one of
    // its pool. Work still running on it fails as disconnected. Never fails.
    void disconnect_server(const std::string& id);
    // Disconnects every server (the application is ending).
    void disconnect_all();
    // The ids of the servers whose connection has not closed, in no particular order.
    std::vector<std::string> connected_server_ids() const;

    // Work owed to a server once it can be reached again, such as removing what a run that lost its
    // connection left there. Runs on the server's open connection when there is one, else on the next
    // connection to it once that opens; either way on a thread of the cache's own, beside whatever
    // else uses the connection, which is handed out at once: removing what a large run left takes
    // long. A task that throws is kept for the connection after. Kept in memory only, a few a server.
    // The cache ends (and a disconnect ends the connection under) any task still running.
    using OwedTask = std::function<void(const std::shared_ptr<SshSession>&)>;
    void when_connected(const std::string& id, OwedTask task);

    const platform::CredentialStore& credentials() const { return creds_; }
    const ConnectOptions& connect_options() const { return opts_; }
    Terminals& terminals() { return terminals_; }

  private:
    // Runs the tasks one after the other on a thread of their own.
    void run_owed(const std::string& id, std::shared_ptr<SshSession> session, std::vector<OwedTask> tasks);
    // A task that failed on `tried`: kept for the next connection, or run on a newer one that opened
    // meanwhile (it found nothing owed then).
    void owe_again(const std::string& id, const std::shared_ptr<SshSession>& tried, OwedTask task);
    // Under the lock.
    void keep_owed(const std::string& id, OwedTask task);

    ConnectOptions opts_;
    platform::CredentialStore creds_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<SshSession>> sessions_;
    // How often each server was disconnected: a connection opened across a disconnect of its server
    // is not cached.
    std::unordered_map<std::string, uint64_t> disconnects_;
    std::unordered_map<std::string, std::vector<OwedTask>> owed_;
    // The threads of owed tasks; those that have ended are joined as the next one starts, all of them
    // when the cache ends.
    struct Owing {
        std::thread thread;
        bool done = false;
    };
    std::list<Owing> owing_;
    bool ending_ = false;
    Terminals terminals_;
};

// The credential-store account of one of a server's secrets: kind "password", "passphrase" or "sudo".
std::string secret_account(std::string_view server_id, std::string_view kind);

}  // namespace th::servers
