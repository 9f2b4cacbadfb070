/*
 * EventLog gathers the events a turn sends, and TurnEnv prepares what the turn reads. A test
 * inserts project and server rows, passes their ids to session(), and hands the saved session to
 * context(). An EventLog has to be created before the turn starts, because it sees only what is
 * sent after it subscribed. Its list is behind a mutex, so a test can wait on one thread while the
 * turn sends from another.
 */
#pragma once
// A chat turn's surroundings over a real database: projects, servers and conversations written as
// rows, a turn context over them, and the "ai-event" events the turn sends, recorded in order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ai/services.hpp"
#include "ai/turn.hpp"
#include "ai_env.hpp"

namespace th::test {

// One server-sent event carrying j, as a provider streams it.
inline std::string sse(const Json& j) {
    // The blank line ends the event, and dump() without an indent keeps the JSON on the single
    // data line.
    return "data: " + j.dump() + "\n\n";
}

// Holds the bus by reference, so the bus must outlive the log.
struct EventLog {
    EventBus& bus;
    int id;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> events;

    explicit EventLog(EventBus& b) : bus(b) {
        id = bus.subscribe([this](const std::string& name, const Json& payload, const std::optional<std::string>&) {
            if (name != "ai-event") return;
            std::lock_guard lk(mu);
            events.push_back(payload);
            cv.notify_all();
        });
    }
    // The handler captured this, so it must be off the bus before the members go.
    ~EventLog() { bus.unsubscribe(id); }

    // Returns a copy, so callers can walk the events without holding the mutex.
    std::vector<Json> all() {
        std::lock_guard lk(mu);
        return events;
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (auto& e : all()) out.push_back(e["kind"]);
        return out;
    }
    // Waits until an event of this kind arrived (or the wait limit passed); answers it or null.
    Json wait_for(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The condition is tested before the first wait, so an event already recorded is answered
        // at once. The earliest match wins, even one left from a previous turn in the same log.
        std::unique_lock lk(mu);
        Json found;
        // Reads events directly: mu is already held here, and all() would lock it a second time.
        cv.wait_for(lk, limit, [&] {
            for (auto& e : events)
                if (e["kind"] == kind) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Joins the deltas in order of arrival: "He" and then "llo" give "Hello".
    std::string text() {
        std::string out;
        for (auto& e : all())
            if (e["kind"] == "delta") out += e["text"].get<std::string>();
        return out;
    }
};

struct TurnEnv {
    StateFixture fx;
    ai::Assistant ai;

    explicit TurnEnv(ai::AiLimits limits = {})
        : ai{limits, platform::CredentialStore(std::chrono::seconds(10)), {}, {}} {}

    AppState& st() { return *fx.st; }
    void sql(const std::string& s) { st().db.lock()->exec(s); }

    // Both extras follow the fixed columns without a separator, so each must bring its own leading
    // comma, as in ",a" with ",'1'".
    std::string project(const std::string& id, const std::string& path, const std::string& extra_cols = "",
                        const std::string& extra_vals = "") {
        sql(fmt::format("INSERT INTO projects (id,name,path,stacks,platform,created_at,updated_at{}) VALUES "
                        "('{}','Shop','{}','[\"node\",\"react\"]','web','t','t'{})",
                        extra_cols, id, path, extra_vals));
        return id;
    }
    std::string server(const std::string& id, const std::string& user = "deploy", bool sudo = false) {
        sql(fmt::format("INSERT INTO servers (id,name,host,port,username,use_sudo,created_at) VALUES "
                        "('{}','prod','10.0.0.5',2222,'{}',{},'t')",
                        id, user, sudo ? 1 : 0));
        return id;
    }

    ai::ChatSession session(std::optional<std::string> project_id, std::optional<std::string> server_id,
                            std::string remote_root = "", std::string title = "t",
                            std::optional<std::string> provider_id = std::nullopt) {
        ai::ChatSession s;
        s.title = std::move(title);
        s.project_id = std::move(project_id);
        s.server_id = std::move(server_id);
        s.remote_root = std::move(remote_root);
        s.provider_id = std::move(provider_id);
        // Named, so that the lock lasts until the save is done.
        auto db = st().db.lock();
        return ai::save_chat_session(*db, s);
    }

    // Each call makes a new flag, so two contexts never share one.
    ai::TurnContext context(ai::ChatSession s, ai::ChatOpts opts = {}) {
        return ai::TurnContext{st(), ai, std::move(s), std::move(opts), std::nullopt,
                               std::make_shared<std::atomic<bool>>(false)};
    }
};

}  // namespace th::test
