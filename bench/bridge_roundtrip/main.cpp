// Round trip of a quick command (POST /ipc/cli_take_pending) through the headless bridge, against a
// bare request for a static file of the same server over the same kept-alive connection.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_roundtrip <tarnikhub> [rounds]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3000;
    char tmpl[] = "/tmp/thb-bench-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    std::string data = (dir / "data").string();
    std::vector<std::string> args = {argv[1], "--serve", "--data-dir", data};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, av.data(), environ) != 0) return 1;
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(.*127\.0\.0\.1:(\d+)/\?token=(\w+))"))) {
        std::fprintf(stderr, "no address line: %s\n", line.c_str());
        kill(pid, SIGKILL);
        return 1;
    }
    httplib::Client cl("127.0.0.1", std::stoi(m[1]));
    cl.set_keep_alive(true);
    cl.set_tcp_nodelay(true);  // as browsers do
    httplib::Headers auth = {{"Authorization", "Bearer " + m[2].str()}};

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
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "a request failed\n");
        return 1;
    }
    std::printf("bare request  median %.1f us\n", bare);
    std::printf("quick command median %.1f us\n", cmd);
    std::printf("bridge_roundtrip ratio (command / bare request): %.2f\n", cmd / bare);
    return 0;
}
