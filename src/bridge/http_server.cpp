#include "bridge/http_server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "bridge/router.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "platform/opener.hpp"

namespace th::bridge {

namespace {

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The serial main executor of the headless program.
class MainLoop {
  public:
    MainLoop() : thread_([this] { loop(); }) {}
    ~MainLoop() { stop(); }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(fn));
        }
        cv_.notify_one();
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
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopped_ || !q_.empty(); });
                if (q_.empty()) return;
                fn = std::move(q_.front());
                q_.pop_front();
            }
            try {
                fn();
            } catch (...) {
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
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

struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool closed = false;
};

std::string random_token() {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes for the access token");
    std::string out;
    for (unsigned char c : buf) out += fmt::format("{:02x}", c);
    return out;
}

class Server {
  public:
    Server(Router& router, HeadlessWindows& windows, bool hooks)
        : router_(router), windows_(windows), hooks_(hooks), token_(random_token()) {
        svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        svr_.set_keep_alive_max_count(1000);
        // Headers and body go out in separate writes: without this every answer waits for a delayed ACK.
        svr_.set_tcp_nodelay(true);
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

    // Returns the bound port, or -1.
    int bind(int port) {
        if (port == 0)
            port_ = svr_.bind_to_any_port("127.0.0.1");
        else
            port_ = svr_.bind_to_port("127.0.0.1", port) ? port : -1;
        return port_;
    }
    void listen() { svr_.listen_after_bind(); }
    const std::string& token() const { return token_; }

    void stop(int code) {
        exit_code_ = code;
        {
            std::lock_guard lk(streams_mu_);
            stopping_ = true;
            for (auto& s : streams_) {
                std::lock_guard sl(s->mu);
                s->closed = true;
                s->cv.notify_all();
            }
        }
        svr_.stop();
    }
    int exit_code() const { return exit_code_; }

  private:
    static void fail(httplib::Response& res, int status, const std::string& text) {
        res.status = status;
        res.set_content(dump(Json(text)), "application/json");
    }

    // Host and Origin must name this server (a page elsewhere cannot reach it through DNS tricks).
    bool screen(const httplib::Request& req, httplib::Response& res) {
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
        return true;
    }

    bool authorised(const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        std::string want = "Bearer " + token_;
        if (auth.size() == want.size() && CRYPTO_memcmp(auth.data(), want.data(), want.size()) == 0)
            return true;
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

    static std::pair<bool, Json> wait_answer(const std::function<void(Responder)>& start) {
        auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
        auto fut = p->get_future();
        auto once = std::make_shared<std::once_flag>();
        start([p, once](bool ok, Json v) {
            std::call_once(*once, [&] { p->set_value({ok, std::move(v)}); });
        });
        return fut.get();
    }

    void ipc(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto args = body_json(req, res);
        if (!args) return;
        std::string name = req.matches[1];
        auto [ok, value] =
            wait_answer([&](Responder r) { router_.invoke(name, std::move(*args), std::move(r)); });
        if (ok) {
            res.status = 200;
            res.set_content(dump(value), "application/json");
        } else {
            res.status = value == Json(not_found_text(name)) ? 404 : 400;
            res.set_content(dump(value), "application/json");
        }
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
            streams_.insert(s);
        }
        int id = router_.attach(label, [s](const std::string& name, const Json& payload) {
            std::string frame = "event: " + name + "\ndata: " + dump(payload) + "\n\n";
            std::lock_guard lk(s->mu);
            s->q.push_back(std::move(frame));
            s->cv.notify_one();
        });
        auto first = std::make_shared<bool>(true);
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [s, first](size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    static const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::deque<std::string> out;
                {
                    std::unique_lock lk(s->mu);
                    s->cv.wait_for(lk, std::chrono::seconds(15), [&] { return s->closed || !s->q.empty(); });
                    if (s->closed) return false;
                    out.swap(s->q);
                }
                if (out.empty()) out.push_back(": ping\n\n");
                for (const auto& f : out)
                    if (!sink.write(f.data(), f.size())) return false;
                return true;
            },
            [this, s, id](bool) {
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
        res.set_content(std::string(a.body), std::string(a.content_type));
    }

    Router& router_;
    HeadlessWindows& windows_;
    bool hooks_;
    std::string token_;
    httplib::Server svr_;
    int port_ = -1;
    std::atomic<int> exit_code_{0};
    std::mutex streams_mu_;
    std::set<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
};

}  // namespace

struct HeadlessServer::Impl {
    ServeOptions opts;
    std::shared_ptr<MainLoop> main = std::make_shared<MainLoop>();
    HeadlessWindows windows{opts.test_hooks};
};

HeadlessServer::HeadlessServer(const ServeOptions& opts) : impl_(new Impl{opts}) {}

HeadlessServer::~HeadlessServer() = default;

WindowHost& HeadlessServer::windows() {
    return impl_->windows;
}

int HeadlessServer::serve(Router& router) {
    AppState& st = router.state();
    auto main = impl_->main;
    st.exec.set_main([main](std::function<void()> fn) { main->post(std::move(fn)); });
    Server server(router, impl_->windows, impl_->opts.test_hooks);
    int port = server.bind(impl_->opts.port);
    if (port < 0) {
        std::fprintf(stderr, "TarnikHub: cannot listen on 127.0.0.1:%d\n", impl_->opts.port);
        return 1;
    }
    st.exec.set_exit([&server](int code) { server.stop(code); });

    std::printf("TarnikHub listening on http://127.0.0.1:%d/?token=%s\n", port, server.token().c_str());
    std::fflush(stdout);
    server.listen();
    int code = server.exit_code();
    main->stop();
    return code;
}

}  // namespace th::bridge
