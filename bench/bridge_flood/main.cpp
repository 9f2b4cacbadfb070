// The headless bridge under floods of strangers (connections without the token).
// First its memory: each round opens more connections than the server keeps (each sending most of a
// header block and then nothing), event streams nobody reads and large command bodies that carry the
// token, then lets them all go. Prints the server's proportional set size before, at the height of
// each round and after it, and the growth from the first round's end to the last one's: the caps
// should hold it flat.
// Then the page's load time (its files fetched over six fresh connections at once, as a browser
// does) alone and under 1,500 strangers of each kind that hold their places: idle (each fetched the
// page and sits idle, coming back within the idle limit), behaved (fetching the page every second)
// and trickling (a header block of no end, a byte every quarter second). A stranger dropped by the
// server comes back a second later. Goal: the page loads in 2 s at most under each.
// Then the same under a hard limit of 1,024 descriptors (the program started under prlimit), with four
// senders that each open connections as fast as they can and send one byte on each: the page's load and
// a command on a fresh connection, goal 2 s each.
// Last a soak: 1,200 strangers trickling a byte every 100 ms for BENCH_SOAK_SECONDS (40 s), while two
// pages fetch their files and a client with the key calls app_info, each request on a fresh connection
// (every other one sent 150 ms after its connection). Goal: none of them dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <regex>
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

// A connection; with `give_up_us`, given up when not made in that time (a full listening queue drops
// the handshake, and the system tries again only after a second).
int connect_to(int port, long give_up_us = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (give_up_us > 0) {
        timeval tv{give_up_us / 1'000'000, give_up_us % 1'000'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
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

using Clock = std::chrono::steady_clock;

// Reads one answer to its end (by its Content-Length); its status, or 0 when it did not come in 10 s.
int read_answer(int fd) {
    std::string got;
    size_t head_end = std::string::npos, want = 0;
    while (head_end == std::string::npos || got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return 0;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        got.append(buf, size_t(n));
        if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
            std::smatch m;
            std::string head = got.substr(0, head_end);
            want = head_end + 4;
            if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                want += std::stoul(m[1]);
        }
    }
    return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

std::string get_request(int port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept-Encoding: gzip\r\n\r\n";
}

// The files a browser fetches for the page: "/", and the assets it and its style sheets name.
std::vector<std::string> page_files(int port) {
    std::vector<std::string> files = {"/"};
    httplib::Client c("127.0.0.1", port);
    std::regex asset(R"((/assets/[A-Za-z0-9._-]+))");
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0 && files[i].find(".css") == std::string::npos) continue;
        auto r = c.Get(files[i]);
        if (!r) continue;
        for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), asset); it != std::sregex_iterator(); ++it)
            if (std::find(files.begin(), files.end(), (*it)[1].str()) == files.end()) files.push_back((*it)[1].str());
    }
    return files;
}

// Seconds until every file of the page has come, over six connections opened at once; -1 when one
// did not come.
double page_load(int port, const std::vector<std::string>& files) {
    const auto start = Clock::now();
    std::vector<int> conns;
    for (int i = 0; i < 6; ++i) conns.push_back(connect_to(port));
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (size_t k = 0; k < conns.size(); ++k)
        ts.emplace_back([&, k] {
            for (size_t i = k; i < files.size(); i += conns.size()) {
                std::string req = get_request(port, files[i]);
                if (conns[k] < 0 || ::send(conns[k], req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()) ||
                    read_answer(conns[k]) != 200)
                    ok = false;
            }
        });
    for (auto& t : ts) t.join();
    for (int fd : conns)
        if (fd >= 0) ::close(fd);
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

enum class Kind { Idle, Behaved, Trickling };
const char* kind_name(Kind k) {
    return k == Kind::Idle ? "idle" : k == Kind::Behaved ? "behaved" : "trickling";
}

// Strangers of one kind driven by one thread; each comes back a second after the server drops it, and a
// trickling one sends a byte every `trickle`.
class Flood {
  public:
    Flood(int port, Kind kind, size_t n, std::chrono::milliseconds trickle = std::chrono::milliseconds(250))
        : port_(port), kind_(kind), trickle_(trickle), s_(n) {
        t_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        t_.join();
        for (auto& x : s_)
            if (x.fd >= 0) ::close(x.fd);
    }
    // How many hold an open connection that the server has answered or is reading.
    size_t holding() const { return holding_; }

  private:
    struct Stranger {
        int fd = -1;
        bool connecting = false;
        bool waiting = false;  // for an answer
        bool started = false;  // a trickler has sent the start of its header block
        std::string in;
        Clock::time_point next{};
    };
    void drop(Stranger& x, Clock::time_point now) {
        if (x.fd >= 0) ::close(x.fd);
        x = Stranger{};
        x.next = now + std::chrono::seconds(1);
    }
    void start(Stranger& x, Clock::time_point now) {
        x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (x.fd < 0 || (::connect(x.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS))
            return drop(x, now);
        x.connecting = true;
    }
    // The next thing a stranger of this kind sends, when it is due.
    void act(Stranger& x, Clock::time_point now) {
        std::string out;
        if (kind_ == Kind::Trickling) {
            out = x.started ? "a" : "GET / HTTP/1.1\r\nX-Pad: ";
            x.started = true;
            x.next = now + trickle_;
        } else {
            out = get_request(port_, "/");
            x.waiting = true;
            x.in.clear();
            x.next = Clock::time_point::max();
        }
        if (::send(x.fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) drop(x, now);
    }
    void run() {
        while (!stop_) {
            auto now = Clock::now();
            std::vector<pollfd> fds;
            std::vector<Stranger*> who;
            size_t held = 0;
            for (auto& x : s_) {
                if (x.fd < 0 && now >= x.next) start(x, now);
                if (x.fd < 0) continue;
                if (!x.connecting && now >= x.next) act(x, now);
                if (x.fd < 0) continue;
                held += x.connecting ? 0 : 1;
                fds.push_back({x.fd, short(x.connecting ? POLLOUT : POLLIN), 0});
                who.push_back(&x);
            }
            holding_ = held;
            ::poll(fds.data(), fds.size(), 20);
            now = Clock::now();
            for (size_t i = 0; i < fds.size(); ++i) {
                Stranger& x = *who[i];
                if (!fds[i].revents) continue;
                if (x.connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(x.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        drop(x, now);
                        continue;
                    }
                    x.connecting = false;
                    x.next = now;
                    continue;
                }
                char buf[65536];
                ssize_t n = ::read(x.fd, buf, sizeof buf);
                if (n <= 0) {
                    drop(x, now);
                    continue;
                }
                if (!x.waiting) continue;
                x.in.append(buf, size_t(n));
                size_t head_end = x.in.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                std::smatch m;
                std::string head = x.in.substr(0, head_end);
                size_t want = head_end + 4;
                if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                    want += std::stoul(m[1]);
                if (x.in.size() < want) continue;
                x.waiting = false;
                x.in.clear();
                // Idle ones come back within the 5 s idle limit; behaved ones every second.
                x.next = now + (kind_ == Kind::Idle ? std::chrono::seconds(3) : std::chrono::seconds(1));
            }
        }
    }
    int port_;
    Kind kind_;
    std::chrono::milliseconds trickle_;
    std::vector<Stranger> s_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> holding_{0};
    std::thread t_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The page's load times alone and under each kind of flood; false when a load failed or missed 2 s.
bool page_under_strangers(int port) {
    const auto files = page_files(port);
    std::printf("\npage load: %zu files over 6 connections opened at once; goal 2 s\n", files.size());
    std::printf("%-28s %9s %9s %9s\n", "strangers", "held", "median s", "worst s");
    // The worst time, or -1 when a load failed.
    auto measure = [&](const std::string& what, const Flood* flood) {
        std::vector<double> times;
        bool failed = false;
        for (int i = 0; i < 7; ++i) {
            double t = page_load(port, files);
            if (t < 0) failed = true;
            else times.push_back(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        double worst = times.empty() ? -1 : *std::max_element(times.begin(), times.end());
        std::printf("%-28s %9zu %9.3f %9.3f%s\n", what.c_str(), flood ? flood->holding() : 0, median(times), worst,
                    failed ? "   (a load failed)" : "");
        return failed ? -1.0 : worst;
    };
    const double alone = measure("none", nullptr);
    bool all = alone >= 0;
    double worst_all = 0;
    for (Kind k : {Kind::Idle, Kind::Behaved, Kind::Trickling}) {
        Flood flood(port, k, 1500);
        // Every place taken: 1,500 is more than the server keeps.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const double w = measure(std::string("1500 ") + kind_name(k), &flood);
        all = all && w >= 0 && w <= 2.0;
        worst_all = std::max(worst_all, w);
    }
    std::printf("bridge_flood page load ratio (worst under strangers / goal 2 s): %.2f\n", worst_all / 2.0);
    std::printf("bridge_flood page load ratio (worst under strangers / alone): %.2f\n", alone > 0 ? worst_all / alone : -1);
    return all;
}

std::string app_info_request(int port, const std::string& token) {
    return "POST /ipc/app_info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

// Seconds until a command on a fresh connection is answered; -1 when it was not.
double command_time(int port, const std::string& token) {
    const auto start = Clock::now();
    const int fd = connect_to(port);
    const std::string req = app_info_request(port, token);
    const bool ok = fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) &&
                    read_answer(fd) == 200;
    if (fd >= 0) ::close(fd);
    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// Four senders of one byte: each connects again and again as fast as it can, sends one byte on each
// connection and keeps its last 700 open, whatever the server did with them.
class OneByteSenders {
  public:
    explicit OneByteSenders(int port) {
        for (int i = 0; i < 4; ++i)
            ts_.emplace_back([this, port] {
                std::deque<int> held;
                while (!stop_) {
                    const int fd = connect_to(port, 500'000);
                    if (fd < 0) continue;
                    (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
                    held.push_back(fd);
                    ++opened_;
                    if (held.size() > 700) {
                        ::close(held.front());
                        held.pop_front();
                    }
                }
                for (int fd : held) ::close(fd);
            });
    }
    ~OneByteSenders() {
        stop_ = true;
        for (auto& t : ts_) t.join();
    }
    size_t opened() const { return opened_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> opened_{0};
    std::vector<std::thread> ts_;
};

// The page and a command under a hard limit of 1,024 descriptors and four one-byte senders; false when
// one failed or missed 2 s.
bool low_descriptor_limit(const std::string& built) {
    BenchServer srv;
    if (!srv.start(built, {"prlimit", "--nofile=1024:1024", "--"})) return false;
    const auto files = page_files(srv.port);
    OneByteSenders flood(srv.port);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> page, command;
    bool failed = false;
    for (int i = 0; i < 7; ++i) {
        const double p = page_load(srv.port, files);
        const double c = command_time(srv.port, srv.token);
        failed = failed || p < 0 || c < 0;
        if (p >= 0) page.push_back(p);
        if (c >= 0) command.push_back(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    auto worst = [](const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
    std::printf("\nhard descriptor limit 1024, four one-byte senders (%zu connections):\n", flood.opened());
    std::printf("%-28s %9s %9s\n", "", "median s", "worst s");
    std::printf("%-28s %9.3f %9.3f\n", "page load", median(page), worst(page));
    std::printf("%-28s %9.3f %9.3f%s\n", "command, fresh connection", median(command), worst(command),
                failed ? "   (a request failed)" : "");
    const double w = std::max(worst(page), worst(command));
    std::printf("bridge_flood low descriptor limit ratio (worst / goal 2 s): %.2f\n", w / 2.0);
    return !failed && w <= 2.0;
}

// Requests on fresh connections under 1,200 trickling strangers for `seconds`; false when one was dropped.
bool trickling_soak(int port, const std::string& token, int seconds) {
    const auto files = page_files(port);
    Flood crowd(port, Kind::Trickling, 1200, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::atomic<size_t> answered[2] = {0, 0}, dropped[2] = {0, 0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto client = [&](int which) {
        const int kind = which == 2 ? 1 : 0;  // 0: the page, 1: the client with the key
        for (size_t round = 0; Clock::now() < end; ++round) {
            const std::string req = kind ? app_info_request(port, token) : get_request(port, files[round % files.size()]);
            const int fd = connect_to(port);
            if (fd >= 0 && round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const bool ok = fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) &&
                            read_answer(fd) == 200;
            if (fd >= 0) ::close(fd);
            ++(ok ? answered : dropped)[kind];
        }
    };
    std::vector<std::thread> clients;
    for (int which = 0; which < 3; ++which) clients.emplace_back(client, which);
    for (auto& t : clients) t.join();
    std::printf("\n%d s under 1200 strangers trickling a byte every 100 ms (%zu held), requests on fresh connections:\n",
                seconds, crowd.holding());
    std::printf("%-28s %9s %9s\n", "", "answered", "dropped");
    std::printf("%-28s %9zu %9zu\n", "page files", answered[0].load(), dropped[0].load());
    std::printf("%-28s %9zu %9zu\n", "app_info with the key", answered[1].load(), dropped[1].load());
    return dropped[0] == 0 && dropped[1] == 0;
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
    const bool page_ok = page_under_strangers(srv.port);
    const char* soak = std::getenv("BENCH_SOAK_SECONDS");
    const bool soak_ok = trickling_soak(srv.port, srv.token, soak ? std::atoi(soak) : 40);
    const bool low_ok = low_descriptor_limit(argv[1]);
    return all_answered && page_ok && soak_ok && low_ok ? 0 : 1;
}
