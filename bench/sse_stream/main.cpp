// A chat turn whose model answer streams many small text pieces, timed from the chat_send request to
// the turn's "done" event read off the headless bridge's event stream by a reader, against curl -N
// reading the same answer straight from the same stand-in provider. Rounds alternate between the two;
// prints the medians and the ratio turn/curl.
//   sse_stream <tarnikhub> <ai_provider_stand_in> [deltas] [rounds]
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../lib/served.hpp"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The stand-in provider in a process of its own, set up over its standard input.
struct StandIn {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
    std::string base;

    bool start(const std::string& exe) {
        // "to" carries our lines to the child's standard input, "from" its standard output back to
        // us.
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        // The child must not keep our ends: with its own copy of to[1] open it would never see the
        // end of its input.
        posix_spawn_file_actions_addclose(&fa, to[1]);
        posix_spawn_file_actions_addclose(&fa, from[0]);
        std::vector<char*> av = {const_cast<char*>(exe.c_str()), nullptr};
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, av.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // Our copies of the child's ends go too. While from[1] stayed open here, read_line would
        // block for good after the child died instead of meeting EOF.
        close(to[0]);
        close(from[1]);
        if (rc != 0) return false;
        in = fdopen(to[1], "w");
        out = fdopen(from[0], "r");
        std::string line = read_line();
        if (!line.starts_with("ai stand-in ")) return false;
        base = line.substr(12);
        return true;
    }
    // Returns the line without its newline. At EOF it returns what had arrived, possibly "". c is
    // an int so that EOF stays distinct from each byte value.
    std::string read_line() {
        std::string line;
        for (int c; (c = std::fgetc(out)) != EOF && c != '\n';) line += char(c);
        return line;
    }
    // One request per line, answered by one line, so request_line must hold no newline; dump()
    // without an indent writes none. The flush is needed before waiting for "ok", or the line
    // could sit in our buffer while both sides wait.
    bool queue(const std::string& request_line) {
        std::fputs(request_line.c_str(), in);
        std::fputc('\n', in);
        std::fflush(in);
        return read_line() == "ok";
    }
    // Closing "in" first ends the child's input; waitpid then blocks until the child has exited.
    ~StandIn() {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Reads one window's event stream, counting the turn's text pieces until its "done".
class EventReader {
  public:
    EventReader(int port, const std::string& token) : cl_("127.0.0.1", port) {
        cl_.set_read_timeout(120);
        // Started in the constructor's body, when the members the thread uses already exist. The
        // token is captured by copy because the parameter may be gone while the thread still runs.
        thread_ = std::thread([this, token] {
            httplib::Headers h = {{"Authorization", "Bearer " + token}};
            cl_.Get("/events?window=main", h, [this](const char* data, size_t n) {
                feed(std::string_view(data, n));
                return !stop_;
            });
        });
    }
    ~EventReader() {
        // stop_ makes the next chunk cancel the request, and stop() ends a read that is waiting
        // for one. The join comes before the members the thread uses are destroyed.
        stop_ = true;
        cl_.stop();
        thread_.join();
    }
    // Call it before the turn is sent: a leftover end would finish the next wait_end at once, and
    // a later reset could wipe out events of the new turn.
    void arm() {
        std::lock_guard lk(mu_);
        deltas_ = 0;
        ended_.clear();
    }
    // The end kind ("done" or "error: …") and the deltas seen, or "" on time-out.
    std::pair<std::string, std::size_t> wait_end(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        // The predicate is checked before sleeping, so an end that came before this call is not
        // missed.
        cv_.wait_for(lk, limit, [&] { return !ended_.empty(); });
        return {ended_, deltas_};
    }
    bool wait_connected(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return connected_; });
    }

  private:
    // A chunk may end in the middle of a frame. Whole frames, up to a blank line, are handed on
    // and the rest stays in buf_: "a\n\nb" passes on "a" and keeps "b". The erase waits until
    // after the loop because the frames are views into buf_. Only the reader thread touches buf_,
    // so it needs no lock.
    void feed(std::string_view chunk) {
        buf_.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = buf_.find("\n\n", start)) != std::string::npos; start = end + 2)
            frame(std::string_view(buf_).substr(start, end - start));
        buf_.erase(0, start);
    }
    void frame(std::string_view f) {
        std::lock_guard lk(mu_);
        if (f == ": connected") {
            connected_ = true;
            cv_.notify_all();
            return;
        }
        if (!f.starts_with("event: ai-event\n")) return;
        // Plain text search spares the reader a JSON parse for each piece. Quotes inside a JSON
        // string are escaped, so streamed text cannot imitate these markers. A delta wakes nobody,
        // as the waits are for the connection or the end.
        if (f.find("\"kind\":\"delta\"") != std::string_view::npos) {
            ++deltas_;
        } else if (f.find("\"kind\":\"done\"") != std::string_view::npos) {
            ended_ = "done";
            cv_.notify_all();
        } else if (f.find("\"kind\":\"error\"") != std::string_view::npos) {
            ended_ = "error: " + std::string(f);
            cv_.notify_all();
        }
    }

    httplib::Client cl_;
    std::atomic<bool> stop_{false};
    std::string buf_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    std::size_t deltas_ = 0;
    std::string ended_;
    std::thread thread_;
};

// CPU time (user and system) of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[2048];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last ")".
    const char* p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    // p + 2 is the state, field 3. Eleven fields are skipped, and 14 and 15 are the user and
    // system time in clock ticks: 250 ticks at 100 a second make 2500 ms.
    if (p) std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
    return double(ut + st) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Runs a command line through sh and waits; its CPU time in milliseconds, or -1 when it failed.
double run_cpu_ms(const std::string& line) {
    pid_t pid;
    const char* av[] = {"sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(av), environ) != 0) return -1;
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of the shell and of the children it waited for, so curl is counted
    // whether or not sh runs it in a process of its own.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; with an even number
// it takes the upper middle one, index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sse_stream <tarnikhub> <ai_provider_stand_in> [deltas] [rounds]\n");
        return 2;
    }
    const std::size_t deltas = argc > 3 ? std::stoul(argv[3]) : 100'000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

    StandIn provider;
    if (!provider.start(argv[2])) {
        std::fprintf(stderr, "the stand-in provider did not start\n");
        return 1;
    }
    // One chunk per text piece in the form of the chat completions stream, then the closing
    // "[DONE]". The answer is serialised once and queued unchanged for both sides.
    json sse = json::array();
    for (std::size_t i = 0; i < deltas; ++i)
        sse.push_back({{"choices", {{{"delta", {{"content", "tok" + std::to_string(i % 1000) + " "}}}}}}});
    sse.push_back("[DONE]");
    const std::string answer =
        json{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"sse", sse}}.dump();

    // Declared after the provider, so it is destroyed first. The program inherits the write end of
    // the provider's input pipe; it has to be gone before the provider's destructor can end that
    // input and wait.
    BenchServer srv;
    if (!srv.start(argv[1])) return 1;
    httplib::Client cl("127.0.0.1", srv.port);
    cl.set_read_timeout(60);
    httplib::Headers auth = {{"Authorization", "Bearer " + srv.token}};
    // Posts one command to the bridge. Gives nullopt, with a message on stderr, when there is no
    // answer or a status other than 200.
    auto call = [&](const std::string& name, const json& args) -> std::optional<json> {
        auto r = cl.Post("/ipc/" + name, auth, args.dump(), "application/json");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r ? r->body.c_str() : "no answer");
            return std::nullopt;
        }
        return json::parse(r->body);
    };
    auto saved = call("ai_provider_save", {{"input",
                                            {{"name", "Bench"},
                                             {"kind", "openai"},
                                             {"baseUrl", provider.base + "/v1"},
                                             {"model", "bench"},
                                             {"temperature", 0.2},
                                             {"maxTokens", 1024},
                                             {"isDefault", true},
                                             {"apiKey", "sk-bench"}}}});
    if (!saved) return 1;
    const std::string provider_id = saved->get<std::string>();

    EventReader reader(srv.port, srv.token);
    // Waits until the stream is open, so that no event of the first turn can pass before the
    // reader listens.
    if (!reader.wait_connected(std::chrono::seconds(10))) {
        std::fprintf(stderr, "the event stream did not open\n");
        return 1;
    }

    std::vector<double> turn_ms, curl_ms, turn_cpu, curl_cpu;
    std::size_t seen = 0;
    for (int round = 0; round < rounds; ++round) {
        // A new session each round, so the turns do not pile up in one conversation.
        auto session = call("chat_session_save", {{"session",
                                                   {{"id", ""},
                                                    {"title", "bench"},
                                                    {"projectId", nullptr},
                                                    {"serverId", nullptr},
                                                    {"remoteRoot", ""},
                                                    {"providerId", provider_id},
                                                    {"createdAt", ""},
                                                    {"updatedAt", ""}}}});
        if (!session || !provider.queue(answer)) return 1;
        reader.arm();
        // The CPU counter is read before the clock starts and again after it stops, so reading
        // /proc is not part of the turn's time.
        double c0 = cpu_ms(srv.pid);
        auto t0 = Clock::now();
        if (!call("chat_send", {{"sessionId", (*session)["id"]}, {"text", "go"}})) return 1;
        auto [end, n] = reader.wait_end(std::chrono::seconds(300));
        turn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        turn_cpu.push_back(cpu_ms(srv.pid) - c0);
        if (end != "done") {
            std::fprintf(stderr, "the turn did not end with done: %s\n", end.empty() ? "time-out" : end.c_str());
            return 1;
        }
        seen = n;

        // The answer is queued again for curl, before the clock is restarted. curl's time includes
        // starting the shell and curl itself.
        if (!provider.queue(answer)) return 1;
        std::string cmd = "curl -sS -N -o /dev/null -X POST -H 'content-type: application/json' --data '{}' '" +
                          provider.base + "/v1/chat/completions'";
        t0 = Clock::now();
        double cpu = run_cpu_ms(cmd);
        if (cpu < 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        curl_cpu.push_back(cpu);
    }
    double t = median(turn_ms), c = median(curl_ms);
    std::printf("%-8s %-8s %-10s %-10s %-7s %-14s %-10s\n", "deltas", "read", "turn_ms", "curl_ms", "ratio",
                "program_cpu_ms", "curl_cpu_ms");
    std::printf("%-8zu %-8zu %-10.0f %-10.0f %-7.2f %-14.0f %-10.0f\n", deltas, seen, t, c, t / (c > 0 ? c : 1),
                median(turn_cpu), median(curl_cpu));
    std::printf("sse_stream ratio (turn to the event stream's reader / curl -N, medians of %d): %.2f\n", rounds,
                t / (c > 0 ? c : 1));
    // Fails when the last round's reader saw a different number of pieces than were queued, as the
    // times would then not compare the same stream.
    return seen == deltas ? 0 : 1;
}
