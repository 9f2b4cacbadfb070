#pragma once
#include <filesystem>
#include <memory>

#include "core/db.hpp"
#include "core/events.hpp"
#include "core/executor.hpp"

namespace th {

class HttpClient;  // core/http.hpp

// The state every subsystem shares; created once at setup, lives until the process ends. State that
// belongs to one subsystem (sessions, jobs, the extensions root ...) is an object of that subsystem,
// created by the runtime and handed to its commands.
struct AppState {
    AppState(std::unique_ptr<SQLite::Database> conn, std::filesystem::path data_dir, bool portable);
    ~AppState();

    const std::filesystem::path data_dir;
    const bool portable;
    std::shared_ptr<HttpClient> http;
    Db db;
    EventBus events;
    Executors exec;
};

}  // namespace th
