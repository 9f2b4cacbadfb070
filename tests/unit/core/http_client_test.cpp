/*
 * Runs the HTTP client against a small real server in the same process, so that headers,
 * redirects, streaming, cancelling and socket options are seen as they cross a connection. A test
 * builds the server, makes a request from its url() and checks the response or the AppError
 * thrown. Handlers run on the server's threads while the test's thread waits in request(), so
 * anything a test shares with another thread has to be atomic or read after that thread is done.
 */
#include "core/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/error.hpp"

using namespace th;

namespace {

// A local stand-in web server on 127.0.0.1.
struct StandIn {
    httplib::Server svr;
    int port = 0;
    std::thread t;
    // Routes are set first, then the port is bound, and only then does the thread start listening.
    // The constructor returns once the server runs, so a test can send a request at once and the
    // destructor's stop() finds a running server.
    StandIn() {
        svr.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Accept"), "text/plain");
        });
        // Answers 201 and echoes the Accept header in X-Seen, so a test can tell that status,
        // headers and body all come from this handler.
        svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen", req.get_header_value("Accept"));
            res.status = 201;
            res.set_content(req.body, "text/plain");
        });
        // /hop/N redirects N more times, then answers "arrived".
        svr.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0)
                res.set_content("arrived", "text/plain");
            else
                res.set_redirect("/hop/" + std::to_string(n - 1));
        });
        // Takes 1500 ms, well over the 500 ms connect limit of the client that calls it.
        svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("late", "text/plain");
        });
        svr.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            // The provider is called again until done() is called, so done() is what ends the
            // body. A failed write means that the client has gone, and returning false gives up
            // the response.
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 50; ++i)
                    if (!sink.write("chunk;", 6)) return false;
                sink.done();
                return true;
            });
        });
        // One piece, then silence until the client hangs up (or 20 s pass), then a second piece.
        svr.Get("/quiet", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                if (!sink.write("first;", 6)) return false;
                for (int i = 0; i < 200 && sink.is_writable(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // If the client misses the cancel, this piece lands in its text and the comparison
                // fails, instead of the test hanging.
                if (sink.is_writable()) sink.write("second;", 7);
                sink.done();
                return true;
            });
        });
        // The client runs in this process: find its end of the connection by the peer's port and
        // report that socket's keep-alive options as "on|idle|interval|probes".
        svr.Get("/keepalive", [](const httplib::Request& req, httplib::Response& res) {
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                // Entries that aren't sockets fail in getsockname and are skipped. The server's
                // own end of the connection has the listening port as its local port, so it
                // doesn't match remote_port; the client's end does.
                int fd = std::stoi(e.path().filename().string());
                sockaddr_in local{};
                socklen_t len = sizeof local;
                if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
                    local.sin_family != AF_INET || ntohs(local.sin_port) != req.remote_port)
                    continue;
                auto opt = [fd](int level, int name) {
                    // Stays -1 if the option can't be read, which shows up in the reported text.
                    int v = -1;
                    socklen_t l = sizeof v;
                    getsockopt(fd, level, name, &v, &l);
                    return std::to_string(v);
                };
                res.set_content(opt(SOL_SOCKET, SO_KEEPALIVE) + "|" + opt(IPPROTO_TCP, TCP_KEEPIDLE) + "|" +
                                    opt(IPPROTO_TCP, TCP_KEEPINTVL) + "|" + opt(IPPROTO_TCP, TCP_KEEPCNT),
                                "text/plain");
                return;
            }
            res.status = 500;
        });
        // The server waits at most 1 second for another request on an idle connection.
        svr.set_keep_alive_timeout(1);
        port = svr.bind_to_any_port("127.0.0.1");
        // The thread holds a pointer to this object, so a StandIn must stay where it was built.
        t = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandIn() {
        // listen_after_bind returns only after stop(), so joining first would wait forever.
        svr.stop();
        t.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Sets nothing but the url; the tests rely on the remaining defaults, such as the GET method.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

}  // namespace

TEST(HttpClient, SendsUserAgentAndAcceptAndReturnsAnyStatus) {
    StandIn s;
    HttpClient c;
    auto r = c.request(get(s.url("/echo")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "TarnikHub/1.5.3|*/*");

    // The caller's Accept replaces the default; the body arrives; a non-2xx status is an answer.
    HttpRequest post = get(s.url("/echo"));
    post.method = "POST";
    post.headers = {{"Accept", "text/event-stream"}};
    post.body = "{\"a\":1}";
    auto p = c.request(post);
    EXPECT_EQ(p.status, 201);
    EXPECT_EQ(p.body, "{\"a\":1}");
    // The server wrote the name as X-Seen, so the lookup must work with the lower-case form.
    auto seen = p.headers.find("x-seen");
    ASSERT_NE(seen, p.headers.end());
    EXPECT_EQ(seen->second, "text/event-stream");

    // No route matches, and the 404 comes back as a response, not as an exception.
    auto missing = c.request(get(s.url("/nothing")));
    EXPECT_EQ(missing.status, 404);

    // TCP keep-alive after 15 s, every 15 s, 3 probes; the connect limit defaults to 20 s.
    EXPECT_EQ(c.request(get(s.url("/keepalive"))).body, "1|15|15|3");
    EXPECT_EQ(c.settings().connect_timeout, std::chrono::seconds(20));
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    StandIn s;
    HttpClient c;
    // /hop/10 leads through /hop/9 down to /hop/0, which makes ten redirects; /hop/11 needs one
    // more and must throw.
    auto ok = c.request(get(s.url("/hop/10")));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "arrived");
    EXPECT_EQ(ok.final_url, s.url("/hop/0"));
    try {
        c.request(get(s.url("/hop/11")));
        FAIL() << "an 11th redirect must fail";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Http);
        EXPECT_NE(e.display().find("redirect"), std::string::npos) << e.display();
    }
}

TEST(HttpClient, OnlyTheConnectAttemptIsTimeLimited) {
    // A listener whose accept queue is full drops further connection attempts: they never connect.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one; getsockname below reads
    // back which.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // On Linux a backlog of 0 still admits one connection, so the queue has to be filled before
    // the client tries. The sockets don't block, since a connect that finds the queue full would
    // otherwise hold up the test.
    for (int i = 0; i < 3; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    HttpSettings quick;
    quick.connect_timeout = std::chrono::milliseconds(500);
    HttpClient c(quick);
    try {
        c.request(get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
        ADD_FAILURE() << "a connection that is never accepted must time out";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Http);
        // The library words it in several ways depending on where it notices the limit.
        EXPECT_TRUE(std::regex_search(e.display(), std::regex("timeout|timed out", std::regex::icase)))
            << e.display();
    }
    for (int f : fillers) close(f);
    close(lfd);

    // Connected but slower than the connect limit: not cut off.
    StandIn s;
    // The same client with its 500 ms limit waits 1500 ms for this answer, so the limit must end
    // once the connection stands.
    auto slow = c.request(get(s.url("/slow")));
    EXPECT_EQ(slow.body, "late");
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenAsked) {
    StandIn s;
    HttpClient c;
    long head_status = 0;
    std::string got;
    HttpRequest r = get(s.url("/stream"));
    r.on_head = [&](long status, const HttpHeaders&) { head_status = status; };
    r.on_data = [&](std::string_view chunk) {
        got.append(chunk);
        return true;
    };
    auto all = c.request(r);
    EXPECT_EQ(head_status, 200);
    EXPECT_FALSE(all.aborted);
    // With on_data set, the body goes to the callback alone and isn't collected in the response
    // too.
    EXPECT_TRUE(all.body.empty());
    // Compares the total, since the pieces handed to the callback need not match the server's 50
    // writes of 6 bytes.
    EXPECT_EQ(got.size(), 50u * 6u);

    int calls = 0;
    // The first call raises calls to 1, and 1 < 1 is false, so it refuses at once. A count of 1
    // afterwards shows that no data is delivered after the refusal.
    r.on_data = [&](std::string_view) { return ++calls < 1; };
    auto stopped = c.request(r);
    EXPECT_TRUE(stopped.aborted);
    EXPECT_EQ(calls, 1);

    // A failure inside the callback reaches the caller unchanged.
    r.on_data = [](std::string_view) -> bool { throw error_msg("disk full"); };
    try {
        c.request(r);
        FAIL();
    } catch (const AppError& e) {
        // No "HTTP: " prefix: the exception must not be wrapped as a transport error.
        EXPECT_EQ(e.display(), "disk full");
    }
}

TEST(HttpClient, ACancelEndsAStreamWhileThePeerIsSilent) {
    StandIn s;
    HttpClient c;
    std::string got;
    // Both flags are shared with the canceller thread, hence atomic. It sets stop only after the
    // first piece has arrived, so the cancel falls into the server's silence, when no further data
    // can wake the client.
    std::atomic<bool> arrived = false, stop = false;
    HttpRequest r = get(s.url("/quiet"));
    r.on_data = [&](std::string_view chunk) {
        got.append(chunk);
        arrived = true;
        return true;
    };
    r.cancelled = [&] { return stop.load(); };
    std::thread canceller([&] {
        while (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    auto res = c.request(r);
    // Joined before its captured locals go out of scope; destroying a thread that is still
    // joinable would end the program.
    canceller.join();
    // A cancel is reported like a refusal from on_data, through aborted, and doesn't throw.
    EXPECT_TRUE(res.aborted);
    EXPECT_EQ(got, "first;");

    // The same client goes on to answer a plain request.
    EXPECT_EQ(c.request(get(s.url("/hop/0"))).body, "arrived");
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
    HttpClient c;
    EXPECT_THROW(c.request(get("file:///etc/hostname")), AppError);
}
