// The headless bridge's memory under repeated floods: each round opens more connections than the
// server keeps (each sending most of a header block and then nothing), event streams nobody reads
// and large command bodies that carry the token, then lets them all go. Prints the server's
// proportional set size before, at the height of each round and after it, and the growth from the
// first round's end to the last one's: the caps should hold it flat.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../lib/served.hpp"

namespace {

long pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long v = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> v;
            return v;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_flood <tarnikhub> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    BenchServer srv;
    if (!srv.start(argv[1])) return 1;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port) + "\r\n";
    const std::string bearer = "Authorization: Bearer " + srv.token + "\r\n";
    httplib::Headers auth = {{"Authorization", "Bearer " + srv.token}};
    auto command_ok = [&] {
        httplib::Client c("127.0.0.1", srv.port);
        c.set_connection_timeout(30);
        c.set_read_timeout(30);
        auto r = c.Post("/ipc/app_info", auth, "{}", "application/json");
        return r && r->status == 200;
    };
    if (!command_ok()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long base = pss_kb(srv.pid);
    std::printf("round  connections  answered-during  PSS at height MB  PSS after MB\n");
    std::vector<long> after;
    bool all_answered = true;
    for (int round = 1; round <= rounds; ++round) {
        std::vector<int> fds;
        const std::string head = "POST /ipc/app_info HTTP/1.1\r\n" + host + "X-Pad: " + std::string(60 * 1024, 'a');
        for (int i = 0; i < 1200; ++i) {
            int fd = connect_to(srv.port);
            if (fd < 0) continue;
            (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds.push_back(fd);
        }
        for (int i = 0; i < 70; ++i) {
            int fd = connect_to(srv.port);
            if (fd < 0) continue;
            std::string req = "GET /events?window=main HTTP/1.1\r\n" + host + bearer + "\r\n";
            (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        // Large bodies with the token, sent side by side; each is read whole before it is refused.
        std::vector<std::thread> bodies;
        const std::string big = "{\"pad\":\"" + std::string(11 * 1024 * 1024, 'b') + "\"}";
        for (int i = 0; i < 8; ++i)
            bodies.emplace_back([&] {
                httplib::Client c("127.0.0.1", srv.port);
                c.set_read_timeout(60);
                c.Post("/ipc/app_info", auth, big, "application/json");
            });
        bool answered = command_ok();
        all_answered = all_answered && answered;
        long height = pss_kb(srv.pid);
        for (auto& t : bodies) t.join();
        height = std::max(height, pss_kb(srv.pid));
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        after.push_back(pss_kb(srv.pid));
        std::printf("%5d  %11zu  %15s  %16.1f  %12.1f\n", round, fds.size(), answered ? "yes" : "NO", height / 1024.0,
                    after.back() / 1024.0);
    }
    std::printf("server PSS before the floods: %.1f MB\n", base / 1024.0);
    std::printf("bridge_flood growth ratio (PSS after round %d / after round 1): %.2f\n", rounds,
                double(after.back()) / double(after.front()));
    std::printf("bridge_flood bound ratio (PSS after round %d / before the floods): %.2f\n", rounds,
                double(after.back()) / double(base));
    return all_answered ? 0 : 1;
}
