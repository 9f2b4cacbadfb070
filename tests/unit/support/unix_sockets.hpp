#pragma once
// The local sockets that name a path, as /proc/net/unix lists them: a program's listening socket, and
// one more for each launch that connected to it and waits to be accepted (a frozen program keeps it
// waiting there).
#include <filesystem>
#include <fstream>
#include <string>

namespace th::test {

inline int sockets_named(const std::filesystem::path& sock) {
    std::ifstream in("/proc/net/unix");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.ends_with(" " + sock.string());
    return n;
}

}  // namespace th::test
