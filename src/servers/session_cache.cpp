#include "servers/session_cache.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/state.hpp"
#include "servers/sftp.hpp"

namespace th::servers {

std::string secret_account(std::string_view server_id, std::string_view kind) {
    return fmt::format("server:{}:{}", server_id, kind);
}

namespace {
// The tasks owed to one server that are kept at most; beyond that the oldest are left to the sweeps
// of later deploys.
constexpr size_t kOwedTasks = 32;

// The SFTP handle holds a channel, which holds the connection: emptying the slot lets both go.
void end_session(SshSession& s) {
    s.disconnect();
    drop_sftp(s);
}
}  // namespace

SessionCache::~SessionCache() {
    // Every connection closed first: what owed tasks still run on them fails at once.
    disconnect_all();
    std::list<Owing> all;
    {
        std::lock_guard lk(mu_);
        ending_ = true;
        all.swap(owing_);
    }
    for (auto& o : all) o.thread.join();
}

void SessionCache::disconnect_all() {
    std::unordered_map<std::string, std::shared_ptr<SshSession>> all;
    {
        std::lock_guard lk(mu_);
        all.swap(sessions_);
        for (const auto& [id, s] : all) ++disconnects_[id];
    }
    for (auto& [id, s] : all) {
        auto terms = terminals_.remove_server(id);
        end_session(*s);
    }
}

std::shared_ptr<SshSession> SessionCache::get_or_connect(AppState& st, const std::string& id) {
    uint64_t disconnects;
    {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end() && !it->second->is_closed()) return it->second;
        disconnects = disconnects_[id];
    }
    Server server = [&] {
        auto db = st.db.lock();
        return get_server(*db, id);
    }();
    // The session keeps the reader to open further connections to the server: it holds its own copies.
    auto session = connect_session(
        server,
        [creds = creds_, id](std::string_view kind) {
            // Only a password login cannot go on without its secret; a key's passphrase and the sudo
            // password read as not stored when there is no credential store at all.
            auto need = kind == "password" ? platform::CredentialStore::Need::Required
                                           : platform::CredentialStore::Need::Optional;
            return creds.get_secret(secret_account(id, kind), need);
        },
        opts_);
    std::shared_ptr<SshSession> replaced, kept;
    bool disconnected;
    {
        std::lock_guard lk(mu_);
        disconnected = disconnects_[id] != disconnects;
        auto& slot = sessions_[id];
        if (disconnected) {
            // The user let the server go while this call connected (a save may have changed its
            // account): nothing of it is kept.
            if (!slot) sessions_.erase(id);
        } else if (slot && !slot->is_closed()) {
            // Another call connected meanwhile: one connection a server, so that a disconnect finds
            // every one.
            kept = slot;
        } else {
            // A closed entry is only dropped: whoever still uses it finishes with it.
            replaced = std::move(slot);
            slot = session;
        }
    }
    if (replaced) drop_sftp(*replaced);
    if (kept || disconnected) end_session(*session);
    if (disconnected) throw AppError::ssh("disconnected while connecting");
    if (kept) return kept;
    std::vector<OwedTask> owed;
    {
        std::lock_guard lk(mu_);
        if (auto it = owed_.find(id); it != owed_.end()) {
            owed.swap(it->second);
            owed_.erase(it);
        }
    }
    if (!owed.empty()) run_owed(id, session, std::move(owed));
    return session;
}

void SessionCache::when_connected(const std::string& id, OwedTask task) {
    std::shared_ptr<SshSession> open;
    {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end() && !it->second->is_closed()) {
            open = it->second;
        } else {
            keep_owed(id, std::move(task));
            return;
        }
    }
    std::vector<OwedTask> tasks;
    tasks.push_back(std::move(task));
    run_owed(id, std::move(open), std::move(tasks));
}

void SessionCache::run_owed(const std::string& id, std::shared_ptr<SshSession> session, std::vector<OwedTask> tasks) {
    std::list<Owing> ended;
    {
        std::lock_guard lk(mu_);
        if (ending_) {
            for (auto& t : tasks) keep_owed(id, std::move(t));
            return;
        }
        for (auto it = owing_.begin(); it != owing_.end();) {
            auto at = it++;
            if (at->done) ended.splice(ended.end(), owing_, at);
        }
        auto self = owing_.emplace(owing_.end());
        self->thread = std::thread([this, self, id, session = std::move(session), tasks = std::move(tasks)]() mutable {
            for (auto& task : tasks) {
                try {
                    task(session);
                } catch (...) {
                    owe_again(id, session, std::move(task));
                }
            }
            std::lock_guard lk(mu_);
            self->done = true;
        });
    }
    for (auto& o : ended) o.thread.join();
}

void SessionCache::owe_again(const std::string& id, const std::shared_ptr<SshSession>& tried, OwedTask task) {
    std::shared_ptr<SshSession> newer;
    {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(id);
        if (ending_ || it == sessions_.end() || it->second == tried || it->second->is_closed()) {
            keep_owed(id, std::move(task));
            return;
        }
        newer = it->second;
    }
    std::vector<OwedTask> tasks;
    tasks.push_back(std::move(task));
    run_owed(id, std::move(newer), std::move(tasks));
}

void SessionCache::keep_owed(const std::string& id, OwedTask task) {
    auto& owed = owed_[id];
    owed.push_back(std::move(task));
    if (owed.size() > kOwedTasks) owed.erase(owed.begin());
}

void SessionCache::disconnect_server(const std::string& id) {
    // The terminals go first, so that none takes a write meanwhile; each still ends with its exit event
    // when the connection goes.
    auto terms = terminals_.remove_server(id);
    std::shared_ptr<SshSession> s;
    {
        std::lock_guard lk(mu_);
        ++disconnects_[id];
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        s = std::move(it->second);
        sessions_.erase(it);
    }
    end_session(*s);
}

std::vector<std::string> SessionCache::connected_server_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_)
        if (!s->is_closed()) ids.push_back(id);
    return ids;
}

}  // namespace th::servers
