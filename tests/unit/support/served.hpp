#pragma once
// The built program started headless (--serve --test-hooks) on a fresh data folder, for tests that
// talk to it over its real HTTP bridge.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "program_copy.hpp"

extern char** environ;

namespace th::test {

struct ServeOptions {
    std::string exe;  // empty: the built program, linked into the test's own folder
    std::vector<std::string> args;  // after --serve --data-dir D --test-hooks
    std::vector<std::string> env;   // NAME=value, added to (and overriding) this process's
    // A program, found on the PATH, that runs the rest of its arguments in its own place (as
    // `prlimit --nofile=N:N --` does); empty: the program is started itself.
    std::vector<std::string> launcher;
    // The program's standard output and error stay readable after the first line (next_line), also
    // for a program it starts in its place; otherwise that pipe is closed after the first line and
    // standard error is this process's.
    bool keep_output = false;
};

struct Served {
    std::filesystem::path dir;
    pid_t pid = -1;
    int port = 0;
    std::string token;
    std::string line;
    int output = -1;  // with keep_output: the read end of the program's output

    explicit Served(ServeOptions o = {}) {
        char tmpl[] = "/tmp/thb-serve-XXXXXX";
        dir = mkdtemp(tmpl);
        if (o.exe.empty()) o.exe = program_in(dir / "bin");
        std::vector<std::string> args = o.launcher;
        args.insert(args.end(), {o.exe, "--serve", "--data-dir", (dir / "data").string(), "--test-hooks"});
        args.insert(args.end(), o.args.begin(), o.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            bool replaced = false;
            for (auto& o_kv : o.env) replaced = replaced || kv.substr(0, kv.find('=')) == o_kv.substr(0, o_kv.find('='));
            if (!replaced) env_text.push_back(kv);
        }
        env_text.insert(env_text.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (o.keep_output) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int rc = o.launcher.empty() ? posix_spawn(&pid, o.exe.c_str(), &fa, nullptr, argv.data(), envp.data())
                                    : posix_spawnp(&pid, o.launcher[0].c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("spawn");
        }
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        if (o.keep_output)
            output = out[0];
        else
            close(out[0]);
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(TarnikHub listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
            port = std::stoi(m[1]);
            token = m[2];
        }
    }
    ~Served() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) close(output);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // With keep_output: the next line the program (or one it started in its place) wrote, without its
    // end; none when the output ended or nothing came within `limit`.
    std::optional<std::string> next_line(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string text;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{output, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return std::nullopt;
            char c;
            if (read(output, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return text;
            text += c;
        }
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60);
        return c;
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }
    // POST with the token; returns (status, JSON body).
    std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) const {
        auto c = client();
        auto r = c.Post(path, auth(), body.dump(), "application/json");
        if (!r) return {0, nullptr};
        return {r->status, Json::parse(r->body)};
    }
    // Waits for the program to end; its exit status.
    int wait() {
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// Reads one window's event stream on its own thread until `stop_at` arrives.
struct EventReader {
    std::vector<std::pair<std::string, Json>> events;
    std::promise<void> subscribed;
    std::thread t;
    EventReader(const Served& s, const std::string& window, const std::string& stop_at) {
        auto ready = subscribed.get_future();
        t = std::thread([this, &s, window, stop_at] {
            auto c = s.client();
            std::string buf;
            bool first = true;
            c.Get("/events?window=" + window, s.auth(), [&](const char* data, size_t n) {
                buf.append(data, n);
                for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
                    std::string frame = buf.substr(0, end);
                    if (frame.starts_with(":")) {
                        if (first) subscribed.set_value();
                        first = false;
                        continue;
                    }
                    auto nl = frame.find('\n');
                    std::string name = frame.substr(7, nl - 7);                    // "event: "
                    events.emplace_back(name, Json::parse(frame.substr(nl + 7)));  // "data: "
                    if (name == stop_at) return false;
                }
                return true;
            });
        });
        ready.wait();
    }
    void join() { t.join(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
};

}  // namespace th::test
