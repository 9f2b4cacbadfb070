// Round trip of a quick command (POST /ipc/cli_take_pending) through the headless bridge, against a
// bare server on the same HTTP library answering the same JSON, each measured over one kept-alive
// connection and with a new connection per request (the page's poll outlives the idle limit, so each
// poll connects again). Prints the medians and the ratios bridge/bare.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "../lib/served.hpp"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a and b alternately, one request each, so that a change in the machine's load reaches both
// sides alike; returns the median microseconds of each.
template <class A, class B>
std::pair<double, double> alternate(int rounds, A&& a, B&& b) {
    for (int i = 0; i < std::max(20, rounds / 15); ++i) a(), b();
    std::vector<double> ua, ub;
    auto time = [](auto&& fn) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int i = 0; i < rounds; ++i) {
        ua.push_back(time(a));
        ub.push_back(time(b));
    }
    return {median(ua), median(ub)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_roundtrip <tarnikhub> [rounds]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3000;
    BenchServer srv;
    if (!srv.start(argv[1])) return 1;
    httplib::Headers auth = {{"Authorization", "Bearer " + srv.token}};
    const std::string path = "/ipc/cli_take_pending";

    std::string answer;
    {
        httplib::Client c("127.0.0.1", srv.port);
        auto r = c.Post(path, auth, "{}", "application/json");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "the command failed\n");
            return 1;
        }
        answer = r->body;
    }
    httplib::Server bare;
    bare.set_tcp_nodelay(true);  // as the bridge does
    bare.Post(path, [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
    int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bool ok = true;
    auto request = [&](httplib::Client& cl) {
        auto r = cl.Post(path, auth, "{}", "application/json");
        ok = ok && r && r->status == 200 && r->body == answer;
    };
    auto kept_client = [](int port) {
        auto cl = std::make_unique<httplib::Client>("127.0.0.1", port);
        cl->set_keep_alive(true);
        cl->set_tcp_nodelay(true);  // as browsers do
        return cl;
    };
    auto kb_cl = kept_client(bare_port), kc_cl = kept_client(srv.port);
    auto [kb, kc] = alternate(rounds, [&] { request(*kb_cl); }, [&] { request(*kc_cl); });
    auto fresh = [&](int port) {
        httplib::Client cl("127.0.0.1", port);
        cl.set_tcp_nodelay(true);
        request(cl);
    };
    auto [fb, fc] = alternate(rounds / 3, [&] { fresh(bare_port); }, [&] { fresh(srv.port); });
    bare.stop();
    bare_thread.join();
    if (!ok) {
        std::fprintf(stderr, "a request failed\n");
        return 1;
    }
    std::printf("kept connection: bare server %.1f us, bridge %.1f us (medians)\n", kb, kc);
    std::printf("new connection:  bare server %.1f us, bridge %.1f us (medians)\n", fb, fc);
    std::printf("bridge_roundtrip ratio, kept connection (bridge / bare server): %.2f\n", kc / kb);
    std::printf("bridge_roundtrip ratio, new connection (bridge / bare server): %.2f\n", fc / fb);
    return 0;
}
