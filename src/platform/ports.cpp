/*
 * Finds which processes listen on which TCP ports by joining two views of the proc file system.
 * The socket tables give port and inode, and each process's descriptor links give inode and pid,
 * so the inode is the key between them. Everything is read as a moving snapshot: entries that
 * vanish or don't parse are skipped.
 */
#include "platform/ports.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

namespace th::platform {

namespace fs = std::filesystem;

namespace {

// At most `cap` bytes of a file; empty when it cannot be read.
// A process's files vanish while they are read (the read then fails with ESRCH, which the standard
// streams throw); a vanished file reads as empty.
std::string read_capped(const fs::path& p, std::size_t cap) {
    try {
        std::ifstream in(p, std::ios::binary);
        if (!in) return {};
        // The buffer is allocated at the full cap and then cut to what was read, since files under
        // /proc don't report a useful size beforehand.
        std::string out(cap, '\0');
        in.read(out.data(), static_cast<std::streamsize>(cap));
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

template <class T>
std::optional<T> read_number(std::string_view s, int base = 10) {
    T v{};
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text must be consumed, so "12a" is refused, as is a number too large for T.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::pair<uint16_t, uint64_t>> parse_listening_sockets(std::string_view text) {
    std::vector<std::pair<uint16_t, uint64_t>> out;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x && w.size() < 10;) w.push_back(x);
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
        if (w.size() < 10 || w[3] != "0A") continue;
        auto colon = w[1].rfind(':');
        if (colon == std::string::npos || w[1].size() - colon - 1 != 4) continue;
        // The port is four hexadecimal digits after the last colon: "0100007F:1F90" gives 0x1F90,
        // which is 8080.
        auto port = read_number<uint16_t>(std::string_view(w[1]).substr(colon + 1), 16);
        auto inode = read_number<uint64_t>(w[9]);
        if (!port || !inode || *inode == 0) continue;
        out.emplace_back(*port, *inode);
    }
    return out;
}

std::vector<Listener> tcp_listeners(const fs::path& proc) {
    constexpr std::size_t table_cap = 32 << 20;
    std::map<uint64_t, uint16_t> port_of;  // socket inode -> port
    for (const char* family : {"tcp", "tcp6"})
        for (auto [port, inode] : parse_listening_sockets(read_capped(proc / "net" / family, table_cap)))
            port_of.emplace(inode, port);
    // With nothing listening, the costly walk through every process is avoided.
    if (port_of.empty()) return {};

    std::vector<Listener> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc, ec)) {
        const std::string name = e.path().filename().string();
        if (!all_digits(name)) continue;
        auto pid = read_number<uint32_t>(name);
        if (!pid) continue;
        std::string comm;
        bool named = false;
        std::error_code fec;
        // Stepped with an error code: the folder goes away when the process exits mid-listing.
        for (fs::directory_iterator fit(e.path() / "fd", fec), end; !fec && fit != end; fit.increment(fec)) {
            const auto& fd = *fit;
            std::error_code lec;
            std::string target = fs::read_symlink(fd.path(), lec).string();
            if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
            // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has
            // 14, so 14 - 9 = 5 digits are taken from position 8.
            auto inode = read_number<uint64_t>(std::string_view(target).substr(8, target.size() - 9));
            if (!inode) continue;
            auto it = port_of.find(*inode);
            if (it == port_of.end()) continue;
            // The name is read at the first match only, and `named` is kept apart from `comm`
            // because a name that reads as empty must not be read again.
            if (!named) {
                comm = read_capped(e.path() / "comm", 256);
                while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
                named = true;
            }
            out.push_back({it->second, *pid, comm});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Listener& a, const Listener& b) { return std::tie(a.port, a.pid) < std::tie(b.port, b.pid); });
    // A process may hold one socket under several descriptors, or listen on the same port in both
    // families. The sort has put such entries side by side, which std::unique needs.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Listener& a, const Listener& b) { return a.port == b.port && a.pid == b.pid; }),
              out.end());
    return out;
}

std::optional<std::pair<uint32_t, uint32_t>> dynamic_port_range(const fs::path& proc) {
    std::istringstream in(read_capped(proc / "sys" / "net" / "ipv4" / "ip_local_port_range", 256));
    std::string a, b, extra;
    if (!(in >> a >> b) || (in >> extra)) return std::nullopt;
    auto start = read_number<uint32_t>(a);
    auto end = read_number<uint32_t>(b);
    if (!start || !end || *end < *start || *end > 65535) return std::nullopt;
    // Both ends belong to the range: "32768 60999" gives (32768, 28232).
    return std::make_pair(*start, *end - *start + 1);
}

}  // namespace th::platform
