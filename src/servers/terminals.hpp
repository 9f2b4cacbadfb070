#pragma once
// Interactive shells on a server's connection: each terminal is a session channel with a
// pseudo-terminal whose output the connection's driver hands to the page as events, with no thread
// of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/keyed_map.hpp"
#include "servers/ssh_session.hpp"

namespace th {
struct AppState;
}

namespace th::servers {

class SessionCache;

struct TerminalEntry {
    std::string server_id;
    std::shared_ptr<Channel> writer;
};

// The open terminals by id. Its lock is held for one insertion, lookup or removal only.
class Terminals : public KeyedMap<TerminalEntry> {
  public:
    // Throws error_msg "terminal closed".
    std::shared_ptr<TerminalEntry> get(const std::string& id) const;
    std::vector<std::shared_ptr<TerminalEntry>> remove_server(const std::string& server_id);
};

// Columns at least 20, rows at least 5.
std::pair<uint32_t, uint32_t> clamp_terminal_size(uint32_t cols, uint32_t rows);

std::string terminal_open(AppState& st, SessionCache& sv, const std::string& server_id, uint32_t cols, uint32_t rows);
void terminal_write(SessionCache& sv, const std::string& term_id, const std::string& data);
void terminal_resize(SessionCache& sv, const std::string& term_id, uint32_t cols, uint32_t rows);
void terminal_close(SessionCache& sv, const std::string& term_id);

}  // namespace th::servers
