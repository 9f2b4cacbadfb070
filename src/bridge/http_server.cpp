#include "bridge/http_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "bridge/accept_loop.hpp"
#include "bridge/asset_cache.hpp"
#include "bridge/conn_stream.hpp"
#include "bridge/router.hpp"
#include "core/dispatcher.hpp"
#include "core/event_fd.hpp"
#include "core/args.hpp"
#include "core/error.hpp"
#include "core/json_keys.hpp"
#include "core/state.hpp"
#include "platform/opener.hpp"

namespace th::bridge {

namespace {

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Set on a connection's thread while it hands work to the main loop that it will then help with.
thread_local bool t_will_help = false;

// The serial main executor of the headless program. Its work runs one item at a time, in order, on
// its own thread or on a connection's thread that would otherwise only wait for the answer (help()):
// a quick command then costs no hand-over between threads.
class MainLoop {
  public:
    MainLoop() : thread_([this] { loop(); }) {}
    ~MainLoop() { stop(); }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(fn));
        }
        if (!t_will_help) cv_.notify_one();
    }
    // Runs queued work on the calling thread while no other thread runs any, until `done` holds or
    // nothing is left; what is left goes back to the loop's own thread.
    void help(const std::function<bool()>& done) {
        std::unique_lock lk(mu_);
        if (running_ || stopped_) return;
        running_ = true;
        while (!q_.empty() && !done()) run_front(lk);
        running_ = false;
        bool left = !q_.empty();
        lk.unlock();
        if (left) cv_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            stopped_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stopped_ || (!running_ && !q_.empty()); });
            if (running_ || q_.empty()) return;  // stopped, and nothing left for this thread
            running_ = true;
            run_front(lk);
            running_ = false;
        }
    }
    // Under the lock; runs the oldest item without it.
    void run_front(std::unique_lock<std::mutex>& lk) {
        std::function<void()> fn = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        try {
            fn();
        } catch (...) {
        }
        lk.lock();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool running_ = false;  // an item runs, on the loop's thread or a helper's
    bool stopped_ = false;
    std::thread thread_;
};

void open_with_system(const std::string& url) {
    try {
        platform::start_detached("xdg-open", {url});
    } catch (const AppError&) {
        throw error_msg("cannot start xdg-open");
    }
}

// Headless windows: nothing to minimise or drag. With test hooks every operation is recorded and
// dialogs answer from a queue the test fills.
class HeadlessWindows : public WindowHost {
  public:
    explicit HeadlessWindows(bool hooks) : hooks_(hooks) {}

    void minimize(const std::string& l) override { note(l, "minimize"); }
    void toggle_maximize(const std::string& l) override {
        note(l, "toggle_maximize");
        std::lock_guard lk(mu_);
        maximized_[l] = !maximized_[l];
    }
    bool is_maximized(const std::string& l) override {
        note(l, "is_maximized");
        std::lock_guard lk(mu_);
        return maximized_[l];
    }
    void close(const std::string& l) override { note(l, "close"); }
    void hide(const std::string& l) override { note(l, "hide"); }
    void start_dragging(const std::string& l) override { note(l, "start_dragging"); }
    void open_dialog(const std::string& l, const DialogRequest& req,
                     std::function<void(Json)> done) override {
        Json args = Json::object();
        args["directory"] = req.directory;
        args["multiple"] = req.multiple;
        note(l, "dialog_open", args);
        if (!hooks_) throw error_msg("no native dialogs without a desktop");
        Json answer = nullptr;
        {
            std::lock_guard lk(mu_);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        done(std::move(answer));
    }
    void open_url(const std::string& url) override {
        note("", "open_url", Json{{"url", url}});
        if (!hooks_) open_with_system(url);
    }

    size_t queue_answers(const Json& list) {
        std::lock_guard lk(mu_);
        for (const auto& a : list) answers_.push_back(a);
        return answers_.size();
    }
    Json record() {
        std::lock_guard lk(mu_);
        return record_;
    }

  private:
    void note(const std::string& label, const char* op, Json args = Json::object()) {
        if (!hooks_) return;
        std::lock_guard lk(mu_);
        record_.push_back(Json{{"window", label}, {"op", op}, {"args", std::move(args)}});
    }
    bool hooks_;
    std::mutex mu_;
    std::map<std::string, bool> maximized_;
    std::deque<Json> answers_;
    Json record_ = Json::array();
};

// What a page has not yet read of its event stream is held here, up to kMaxQueued: a page that stops
// reading (a frozen tab, a stranger holding the key) would otherwise grow the program without bound.
// Past the cap the stream is closed; the page opens it again, as after any drop.
constexpr std::size_t kMaxQueued = 2 * 1024 * 1024;
// The batch buffer of a stream keeps its room for the next batch up to this size.
constexpr std::size_t kKeptRoom = 256 * 1024;

struct Stream {
    std::mutex mu;
    std::string q;  // whole frames not yet written, in emit order
    std::size_t writing = 0;  // bytes of the batch being written
    // The standing events the stream opens with, written one by one before anything queued. They
    // are not queued: they would count towards the cap, and a page whose stream closed again because
    // of them would open it again only to lose them once more. Each is written out of the program's
    // own copy, one at a time, so a reader who does not read holds no more than one of them.
    std::deque<Router::StandingEvent> standing;
    bool closed = false;
    // Counts up when a frame is queued or the stream is to close: the connection's thread waits on it
    // together with its socket, so a page that goes away is noticed at once.
    EventFd wake;
    // Signalled once when the stream is to close: a write that waits for a reader who does not read
    // ends at once, and with it the room its batch holds.
    EventFd dropped;
    void signal() const { wake.signal(); }
    // Under mu.
    void close() {
        closed = true;
        std::string().swap(q);
        standing.clear();
        dropped.signal();
        wake.signal();
    }
};

void append_frame(std::string& q, const std::string& name, const std::string& data) {
    q.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
}

std::string random_token() {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes for the access token");
    std::string out;
    for (unsigned char c : buf) out += fmt::format("{:02x}", c);
    return out;
}

// Fits a 5 MiB file save with its JSON escaping and the other arguments.
constexpr std::size_t kMaxBody = 12 * 1024 * 1024;

// A listening socket on 127.0.0.1:port (0: any free port) that no other socket may share: a second
// program asking for the same port is refused by the system instead of serving half its requests.
// Returns the socket, or -1 with errno set.
int listen_on_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets the port be taken again while connections of an earlier run linger in TIME_WAIT; it never
    // lets two sockets listen on it (port sharing is SO_REUSEPORT, never set here).
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The port of a socket listening on 127.0.0.1, or -1 when `fd` is anything else.
int loopback_listener_port(int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return -1;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        a.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return -1;
    return ntohs(a.sin_port);
}

class Server {
  public:
    Server(Router& router, HeadlessWindows& windows, MainLoop& main, bool hooks, const std::string& token,
           int ping_ms)
        : router_(router), windows_(windows), main_(main), hooks_(hooks),
          token_(is_token(token) ? token : random_token()), ping_ms_(ping_ms) {
        svr_.set_payload_max_length(kMaxBody);
        // Every kept connection announces the idle limit ("Keep-Alive: timeout=5"), so that a client
        // stops reusing a connection before this end closes it, instead of sending into the close.
        svr_.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count());
        svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return screen(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
        });
        svr_.Post(R"(/ipc/(.*))",
                  [this](const httplib::Request& req, httplib::Response& res) { ipc(req, res); });
        svr_.Post(R"(/window/(.*))",
                  [this](const httplib::Request& req, httplib::Response& res) { window(req, res); });
        svr_.Get("/events",
                 [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
        svr_.Post(R"(/test/(.*))",
                  [this](const httplib::Request& req, httplib::Response& res) { test(req, res); });
        svr_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
    }

    // Serves on `fd`, a socket listening on 127.0.0.1:port.
    void use_listener(int fd, int port) {
        listen_fd_ = fd;
        port_ = port;
    }
    void listen(std::size_t places) { svr_.serve_connections(listen_fd_, places); }
    const std::string& token() const { return token_; }

    void stop(int code) {
        exit_code_ = code;
        {
            std::lock_guard lk(streams_mu_);
            stopping_ = true;
            for (auto& s : streams_) {
                std::lock_guard sl(s->mu);
                s->close();
            }
        }
        svr_.stop_connections();
    }
    int exit_code() const { return exit_code_; }

  private:
    static void fail(httplib::Response& res, int status, const std::string& text) {
        res.status = status;
        res.set_content(dump(Json(text)), "application/json");
    }

    // Host and Origin must name this server (a page elsewhere cannot reach it through DNS tricks).
    // Runs before any body is read: a body is only read from a sender holding the token, within the
    // cap, and only when it says it is JSON.
    bool screen(const httplib::Request& req, httplib::Response& res) {
        bool ok = screen_headers(req, res);
        // A refused request's body stays unread, so the connection ends with the answer, and the
        // answer says so: a client must not send its next request on it.
        if (!ok && t_conn) {
            t_conn->refuse_body();
            res.set_header("Connection", "close");
        }
        return ok;
    }
    bool screen_headers(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value_count("Host") != 1) {
            fail(res, 400, "exactly one Host header required");
            return false;
        }
        std::string host = req.get_header_value("Host");
        std::string p = std::to_string(port_);
        if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
            fail(res, 403, "forbidden host");
            return false;
        }
        if (req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
                fail(res, 403, "forbidden origin");
                return false;
            }
        }
        bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        if (req.method == "GET" && !has_body) return true;  // assets, and event streams that check on their own
        if (!authorised(req, res)) return false;
        if (req.has_header("Transfer-Encoding") || (!req.has_header("Content-Length") && req.method != "GET")) {
            fail(res, 411, "Content-Length required");
            return false;
        }
        std::string length = req.get_header_value("Content-Length");
        if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos) {
            fail(res, 400, "invalid Content-Length");
            return false;
        }
        if (std::stoull(length) > kMaxBody) {
            fail(res, 413, fmt::format("body too large (at most {} bytes)", kMaxBody));
            return false;
        }
        if (std::stoull(length) > 0) {
            std::string type = req.get_header_value("Content-Type");
            std::string media = type.substr(0, type.find(';'));
            while (!media.empty() && media.back() == ' ') media.pop_back();
            for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (media != "application/json") {
                fail(res, 415, "Content-Type must be application/json");
                return false;
            }
        }
        if (t_conn) t_conn->allow_body(std::stoull(length));
        return true;
    }

    bool authorised(const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        std::string want = "Bearer " + token_;
        if (auth.size() == want.size() && CRYPTO_memcmp(auth.data(), want.data(), want.size()) == 0) {
            if (t_conn) t_conn->mark_proven();
            return true;
        }
        fail(res, 401, "missing or wrong token");
        return false;
    }

    static std::optional<Json> body_json(const httplib::Request& req, httplib::Response& res) {
        if (req.body.empty()) return Json::object();
        try {
            return Json::parse(req.body);
        } catch (const std::exception& e) {
            fail(res, 400, std::string("JSON: ") + e.what());
            return std::nullopt;
        }
    }

    // The answer to one request. A quick command answers on the connection's own thread (help()
    // runs it there), so setting and reading it must cost no system call: a promise and a once-flag
    // each woke their futex on every request, waiter or not.
    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        bool set = false;      // the first answer counts; any later one is dropped
        bool waiting = false;  // the connection's thread sleeps on cv
        std::pair<bool, Json> value;
        bool ready() {
            std::lock_guard lk(mu);
            return set;
        }
    };

    std::pair<bool, Json> wait_answer(const std::function<void(Responder)>& start) {
        auto answer = std::make_shared<Answer>();
        struct WillHelp {
            WillHelp() { t_will_help = true; }
            ~WillHelp() { t_will_help = false; }
        };
        {
            WillHelp mark;
            start([answer](bool ok, Json v) {
                std::unique_lock lk(answer->mu);
                if (answer->set) return;
                answer->set = true;
                answer->value = {ok, std::move(v)};
                bool wake = answer->waiting;
                lk.unlock();
                if (wake) answer->cv.notify_one();
            });
        }
        main_.help([&] { return answer->ready(); });
        std::unique_lock lk(answer->mu);
        answer->waiting = true;
        answer->cv.wait(lk, [&] { return answer->set; });
        return std::move(answer->value);
    }

    void ipc(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto args = body_json(req, res);
        if (!args) return;
        std::string name = req.matches[1];
        // A parsed document keeps one of the two values; which one the sender meant is unknown.
        if (auto dup = first_duplicate_key(req.body)) {
            Args named(name, Json::object());
            return fail(res, 400, named.invalid_text(dup->top, "duplicate field `" + dup->key + "`"));
        }
        auto [ok, value] =
            wait_answer([&](Responder r) { router_.invoke(name, std::move(*args), std::move(r)); });
        if (ok) {
            res.status = 200;
            res.set_content(dump(value), "application/json");
        } else {
            res.status = value == Json(not_found_text(name)) ? 404 : 400;
            res.set_content(dump(value), "application/json");
        }
        if (t_conn && !res.body.empty()) t_conn->body_follows();
    }

    void window(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto args = body_json(req, res);
        if (!args) return;
        std::string op = req.matches[1];
        std::string label = req.get_param_value("window");
        auto [ok, value] =
            wait_answer([&](Responder r) { router_.window_op(label, op, *args, std::move(r)); });
        res.status = ok ? 200 : 400;
        res.set_content(dump(value), "application/json");
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string label = req.get_param_value("window");
        if (!is_window_label(label)) return fail(res, 400, "unknown window " + label);
        auto s = std::make_shared<Stream>();
        {
            std::lock_guard lk(streams_mu_);
            if (stopping_) return fail(res, 503, "shutting down");
            if (streams_held_) return fail(res, 503, "event streams held");
            streams_.insert(s);
        }
        router_.page_started(label);
        int id = router_.attach(label, [s](const std::string& name, const Json& payload) {
            std::string data = dump(payload);
            const std::size_t frame = name.size() + data.size() + 16;
            std::lock_guard lk(s->mu);
            if (s->closed) return;
            // A single event larger than the cap still goes to a page that has read everything before it.
            const std::size_t held = s->q.size() + s->writing;
            if (held > 0 && held + frame > kMaxQueued) return s->close();
            // The writer sleeps only on an empty buffer: the first event wakes it at once, and what
            // comes while it writes goes out with its next write, so a burst of events costs a few
            // wake-ups and writes instead of one each.
            bool idle = s->q.empty();
            append_frame(s->q, name, data);
            if (idle) s->signal();
        });
        // The questions still waiting on the page go out first; whatever is raised meanwhile waits in
        // the queue behind them.
        if (auto standing = router_.standing_events(label); !standing.empty()) {
            std::lock_guard lk(s->mu);
            s->standing.assign(standing.begin(), standing.end());
        }
        auto first = std::make_shared<bool>(true);
        auto out = std::make_shared<std::string>();  // the batch being written; its room is reused
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, s, first, out, ping_ms = ping_ms_](size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    if (t_conn) t_conn->set_abort(s->dropped.fd);
                    static const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                if (out->capacity() > kKeptRoom)
                    std::string().swap(*out);
                else
                    out->clear();
                for (;;) {
                    Router::StandingEvent next;
                    {
                        std::lock_guard lk(s->mu);
                        if (s->closed) return false;
                        if (s->standing.empty()) break;
                        next = std::move(s->standing.front());
                        s->standing.pop_front();
                    }
                    if (const int wait = standing_delay_ms_.load(); wait > 0) {
                        pollfd p{s->dropped.fd, POLLIN, 0};
                        while (::poll(&p, 1, wait) < 0 && errno == EINTR) {
                        }
                    }
                    // Answered since the stream opened: the page would show a question nobody waits on.
                    if (!next.payload || !next.still()) continue;
                    append_frame(*out, next.name, dump(*next.payload));
                    return sink.write(out->data(), out->size());
                }
                // Frames, the stop, or the peer hanging up; a stream that is gone leaves its connection's
                // place at once instead of at its next write.
                const int sock = t_conn ? t_conn->socket() : -1;
                for (;;) {
                    pollfd p[2] = {{s->wake.fd, POLLIN, 0}, {sock, POLLRDHUP, 0}};
                    int r;
                    while ((r = ::poll(p, sock >= 0 ? 2 : 1, ping_ms)) < 0 && errno == EINTR) {
                    }
                    if (sock >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
                    if (p[0].revents & POLLIN) {
                        uint64_t count;
                        [[maybe_unused]] auto n = ::read(s->wake.fd, &count, sizeof count);
                    }
                    {
                        std::lock_guard lk(s->mu);
                        if (s->closed) return false;
                        out->swap(s->q);
                        s->writing = out->size();
                    }
                    if (!out->empty() || r <= 0) break;
                }
                if (out->empty()) out->assign(": ping\n\n");
                bool ok = sink.write(out->data(), out->size());
                std::lock_guard lk(s->mu);
                s->writing = 0;
                return ok;
            },
            [this, s, id](bool) {
                if (t_conn) t_conn->set_abort(-1);
                router_.detach(id);
                std::lock_guard lk(streams_mu_);
                streams_.erase(s);
            });
    }

    void test(const httplib::Request& req, httplib::Response& res) {
        if (!hooks_) return fail(res, 404, "not found");
        if (!authorised(req, res)) return;
        auto body = body_json(req, res);
        if (!body) return;
        std::string what = req.matches[1];
        Json answer = nullptr;
        if (what == "dialog-answers") {
            if (!body->is_array()) return fail(res, 400, "expected a JSON array");
            answer = Json{{"queued", windows_.queue_answers(*body)}};
        } else if (what == "window-ops") {
            answer = windows_.record();
        } else if (what == "emit") {
            if (!body->contains("name") || !(*body)["name"].is_string())
                return fail(res, 400, "expected {name}");
            std::optional<std::string> target;
            if (body->contains("target") && (*body)["target"].is_string()) target = (*body)["target"];
            router_.state().events.emit((*body)["name"], body->value("payload", Json(nullptr)),
                                                     target);
        } else if (what == "standing-delay") {
            if (!body->contains("ms") || !(*body)["ms"].is_number_integer()) return fail(res, 400, "expected {ms}");
            standing_delay_ms_ = std::clamp((*body)["ms"].get<int>(), 0, 60000);
        } else if (what == "events-hold") {
            if (!body->contains("hold") || !(*body)["hold"].is_boolean()) return fail(res, 400, "expected {hold}");
            std::lock_guard lk(streams_mu_);
            streams_held_ = (*body)["hold"].get<bool>();
            std::size_t closed = 0;
            if (streams_held_)
                for (auto& st : streams_) {
                    std::lock_guard sl(st->mu);
                    if (!st->closed) ++closed;
                    st->close();
                }
            answer = Json{{"closed", closed}};
        } else {
            return fail(res, 404, "not found");
        }
        res.set_content(dump(answer), "application/json");
    }

    void asset(const httplib::Request& req, httplib::Response& res) {
        AssetReply a = router_.asset(req.path);
        res.set_header("Content-Security-Policy", router_.csp());
        if (a.status != 200) {
            res.status = 404;
            res.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        res.status = 200;
        // Served as they are (a sized provider is never compressed by the server library): the
        // gzip form comes from the cache, made once.
        res.set_header("Vary", "Accept-Encoding");
        std::shared_ptr<const std::string> gz;
        if (accepts_gzip(req.get_header_value("Accept-Encoding")))
            gz = assets_.gzip(req.path, a.body, a.content_type);
        if (gz) res.set_header("Content-Encoding", "gzip");
        std::string_view bytes = gz ? std::string_view(*gz) : a.body;
        res.set_content_provider(bytes.size(), std::string(a.content_type),
                                 [gz, bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(bytes.data() + offset, length);
                                 });
    }

    Router& router_;
    HeadlessWindows& windows_;
    MainLoop& main_;
    AssetCache assets_;
    bool hooks_;
    std::string token_;
    FrontServer svr_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<int> exit_code_{0};
    std::mutex streams_mu_;
    std::set<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
    const int ping_ms_;
    bool streams_held_ = false;  // a test hook's: open streams were ended and new ones are refused
    // A test hook's: how long a stream that opens waits before each question it opens with.
    std::atomic<int> standing_delay_ms_{0};
};

}  // namespace

bool is_token(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct HeadlessServer::Impl {
    ServeOptions opts;
    int listen_fd = -1;
    int port = -1;
    std::shared_ptr<MainLoop> main = std::make_shared<MainLoop>();
    HeadlessWindows windows{opts.test_hooks};
};

HeadlessServer::HeadlessServer(const ServeOptions& opts) : impl_(new Impl{opts}) {}

HeadlessServer::~HeadlessServer() = default;

WindowHost& HeadlessServer::windows() {
    return impl_->windows;
}

bool HeadlessServer::bind() {
    const int want = impl_->opts.port;
    if (int fd = impl_->opts.listen_fd; fd >= 0) {
        int at = loopback_listener_port(fd);
        if (at > 0 && (want == 0 || at == want)) {
            impl_->listen_fd = fd;
            impl_->port = at;
            return true;
        }
        ::close(fd);
    }
    int fd = listen_on_loopback(want);
    if (fd < 0) {
        if (errno == EADDRINUSE)
            std::fprintf(stderr, "TarnikHub: port %d is in use: stop the program that serves it, or choose another --port\n", want);
        else
            std::fprintf(stderr, "TarnikHub: cannot listen on 127.0.0.1:%d: %s\n", want, std::strerror(errno));
        return false;
    }
    impl_->listen_fd = fd;
    impl_->port = loopback_listener_port(fd);
    return true;
}

int HeadlessServer::serve(Router& router) {
    if (impl_->listen_fd < 0 && !bind()) return 1;
    AppState& st = router.state();
    auto main = impl_->main;
    st.exec.set_main([main](std::function<void()> fn) { main->post(std::move(fn)); });
    Server server(router, impl_->windows, *main, impl_->opts.test_hooks, impl_->opts.token, impl_->opts.ping_ms);
    const int port = impl_->port;
    server.use_listener(impl_->listen_fd, port);
    st.exec.set_exit([&server](int code) { server.stop(code); });
    const std::size_t places = places_for_descriptors();

    if (impl_->opts.on_listening) impl_->opts.on_listening(port, impl_->listen_fd, server.token());
    std::printf("TarnikHub listening on http://127.0.0.1:%d/?token=%s\n", port, server.token().c_str());
    std::fflush(stdout);
    server.listen(places);
    int code = server.exit_code();
    main->stop();
    return code;
}

}  // namespace th::bridge
