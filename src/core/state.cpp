/*
 * Builds the shared state around a given database connection and shuts the executors down before
 * any member is destroyed.
 */
#include "core/state.hpp"

#include "core/http.hpp"

namespace th {

AppState::AppState(std::unique_ptr<SQLite::Database> conn, std::filesystem::path dir, bool is_portable)
    : data_dir(std::move(dir)),
      portable(is_portable),
      http(std::make_shared<HttpClient>()),
      db(std::move(conn)) {}

AppState::~AppState() {
    exec.shutdown();
}

}  // namespace th
