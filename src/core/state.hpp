#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "core/events.hpp"
#include "core/executor.hpp"

namespace th {

class HttpClient;      // core/http.hpp
struct SshSession;     // servers/
struct TerminalEntry;  // servers/
struct Job;            // tools/

// A map behind its own lock. Nobody holds two of these locks at once.
template <class V>
struct Guarded {
    std::mutex mu;
    std::unordered_map<std::string, V> map;
};

struct LinkHints {
    std::string text;
    std::vector<std::string> a, b, c;
};

// The one shared state of the back end; created once at setup, lives until the process ends.
struct AppState {
    AppState(std::unique_ptr<SQLite::Database> conn, std::filesystem::path data_dir, bool portable);
    ~AppState();

    const std::filesystem::path data_dir;
    std::shared_ptr<HttpClient> http;
    Db db;
    Guarded<std::shared_ptr<SshSession>> sessions;
    Guarded<std::shared_ptr<TerminalEntry>> terminals;
    Guarded<std::shared_ptr<Job>> jobs;
    Guarded<std::shared_ptr<std::promise<bool>>> approvals;
    Guarded<std::shared_ptr<std::atomic<bool>>> chat_cancels;
    struct {
        std::mutex mu;
        std::optional<std::string> value;
    } pending_folder;
    Guarded<std::pair<std::chrono::steady_clock::time_point, LinkHints>> link_hint_cache;
    const bool portable;

    // Not in the record of fields above, but owned by the state for everyone's use.
    EventBus events;
    Executors exec;
    // Asks the application to exit with a code (set by the running shell or headless server).
    std::function<void(int)> request_exit;
};

// Process-wide flag set by app_update_cancel and read by the update download between chunks.
std::atomic<bool>& update_cancel_flag();

}  // namespace th
