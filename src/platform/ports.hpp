#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace th::platform {

// One listening TCP socket and the process that owns it (name possibly empty).
struct Listener {
    uint16_t port = 0;
    uint32_t pid = 0;
    std::string process;
};

// The (port, socket inode) of every listening socket in the text of /proc/net/tcp or tcp6; lines that
// do not read are skipped.
std::vector<std::pair<uint16_t, uint64_t>> parse_listening_sockets(std::string_view text);

// Listening TCP sockets of both families with their owners, found through <proc>/<pid>/fd; sockets
// whose owner cannot be seen (another user's process) are left out. One entry per port and process,
// ordered by port, then pid.
std::vector<Listener> tcp_listeners(const std::filesystem::path& proc = "/proc");

// The range of local ports the system hands out, as (start, count), from
// <proc>/sys/net/ipv4/ip_local_port_range; nothing when it cannot be read.
std::optional<std::pair<uint32_t, uint32_t>> dynamic_port_range(const std::filesystem::path& proc = "/proc");

}  // namespace th::platform
