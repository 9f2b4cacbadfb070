// Round trip of a quick command (POST /ipc/cli_take_pending) through the headless bridge, against a
// bare request for a static file of the same server over the same kept-alive connection.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../lib/served.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_roundtrip <tarnikhub> [rounds]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3000;
    BenchServer srv;
    if (!srv.start(argv[1])) return 1;
    httplib::Client cl("127.0.0.1", srv.port);
    cl.set_keep_alive(true);
    cl.set_tcp_nodelay(true);  // as browsers do
    httplib::Headers auth = {{"Authorization", "Bearer " + srv.token}};

    auto measure = [&](auto&& once) {
        for (int i = 0; i < 200; ++i) once();
        std::vector<double> us;
        us.reserve(rounds);
        for (int i = 0; i < rounds; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            once();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        return us[us.size() / 2];
    };
    bool ok = true;
    double bare = measure([&] {
        auto r = cl.Get("/index.html");
        ok = ok && r && r->status == 200;
    });
    double cmd = measure([&] {
        auto r = cl.Post("/ipc/cli_take_pending", auth, "{}", "application/json");
        ok = ok && r && r->status == 200;
    });
    if (!ok) {
        std::fprintf(stderr, "a request failed\n");
        return 1;
    }
    std::printf("bare request  median %.1f us\n", bare);
    std::printf("quick command median %.1f us\n", cmd);
    std::printf("bridge_roundtrip ratio (command / bare request): %.2f\n", cmd / bare);
    return 0;
}
