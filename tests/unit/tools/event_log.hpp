#pragma once
// Records the events of an application state and lets a test wait for one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/state.hpp"

namespace th::test {

class JobEventLog {
  public:
    explicit JobEventLog(AppState& st) : st_(st) {
        id_ = st.events.subscribe([this](const std::string& name, const Json& payload,
                                         const std::optional<std::string>&) {
            std::lock_guard lk(mu_);
            events_.emplace_back(name, payload);
            cv_.notify_all();
        });
    }
    ~JobEventLog() { st_.events.unsubscribe(id_); }

    // The first event named `name` whose payload satisfies `match`, waiting up to `limit`; null when
    // none came.
    Json wait_for(const std::string& name, const std::function<bool(const Json&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lk(mu_);
        Json found;
        cv_.wait_for(lk, limit, [&] {
            for (const auto& [n, p] : events_)
                if (n == name && match(p)) {
                    found = p;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Every event named `name` so far whose payload satisfies `match`, in emit order.
    std::vector<Json> all(const std::string& name, const std::function<bool(const Json&)>& match) {
        std::lock_guard lk(mu_);
        std::vector<Json> out;
        for (const auto& [n, p] : events_)
            if (n == name && match(p)) out.push_back(p);
        return out;
    }

    // The names of the events so far, in emit order, of those whose payload satisfies `match`.
    std::vector<std::string> names(const std::function<bool(const Json&)>& match) {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& [n, p] : events_)
            if (match(p)) out.push_back(n);
        return out;
    }

  private:
    AppState& st_;
    int id_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Matches payloads of one job.
inline std::function<bool(const Json&)> of_job(const std::string& id) {
    return [id](const Json& p) { return p.is_object() && p.value("jobId", "") == id; };
}

}  // namespace th::test
