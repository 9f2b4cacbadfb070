#include "servers/session_cache.hpp"

#include <fmt/format.h>

#include "core/state.hpp"

namespace th::servers {

std::string secret_account(std::string_view server_id, std::string_view kind) {
    return fmt::format("server:{}:{}", server_id, kind);
}

SessionCache::~SessionCache() {
    std::unordered_map<std::string, std::shared_ptr<SshSession>> all;
    {
        std::lock_guard lk(mu_);
        all.swap(sessions_);
    }
    for (auto& [id, s] : all) s->disconnect();
}

std::shared_ptr<SshSession> SessionCache::get_or_connect(AppState& st, const std::string& id) {
    {
        std::lock_guard lk(mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end() && !it->second->is_closed()) return it->second;
    }
    Server server = [&] {
        auto db = st.db.lock();
        return get_server(*db, id);
    }();
    auto session = connect_session(
        server,
        [&](std::string_view kind) { return creds_.get_secret(secret_account(id, kind)); }, opts_);
    std::lock_guard lk(mu_);
    // A replaced entry is only dropped: whoever still uses it finishes with it.
    sessions_[id] = session;
    return session;
}

void SessionCache::disconnect_server(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second->disconnect();
    sessions_.erase(it);
}

std::vector<std::string> SessionCache::connected_server_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_)
        if (!s->is_closed()) ids.push_back(id);
    return ids;
}

}  // namespace th::servers
