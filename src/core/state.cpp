#include "core/state.hpp"

#include "core/http.hpp"

namespace th {

AppState::AppState(std::unique_ptr<SQLite::Database> conn, std::filesystem::path dir, bool is_portable)
    : data_dir(std::move(dir)),
      http(std::make_shared<HttpClient>()),
      db(std::move(conn)),
      portable(is_portable) {}

AppState::~AppState() {
    exec.shutdown();
}

std::atomic<bool>& update_cancel_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace th
