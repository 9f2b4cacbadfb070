// The headless bridge over real HTTP: the built program started with --serve on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "../support/served.hpp"

extern char** environ;

using th::Json;
namespace fs = std::filesystem;

namespace {

using th::test::EventReader;
using th::test::Served;
using th::test::ServeOptions;

}  // namespace

TEST(Serve, AnswersCommandsWithTheDispatchersTexts) {
    ServeOptions o;
    o.args = {"--add", "  \"/srv/some folder\"  "};
    Served s(o);
    ASSERT_GT(s.port, 0) << s.line;

    auto [st, info] = s.post("/ipc/app_info");
    EXPECT_EQ(st, 200);
    EXPECT_EQ(info["version"], "1.5.3");
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["dataDir"], (s.dir / "data").string());
    EXPECT_EQ(info["portable"], false);
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "dataDir", "os", "portable", "releases", "version"}));

    EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json("/srv/some folder")));
    EXPECT_EQ(s.post("/ipc/cli_take_pending"), std::make_pair(200, Json(nullptr)));

    EXPECT_EQ(s.post("/ipc/app_update"), std::make_pair(404, Json("Command app_update not found")));
    EXPECT_EQ(s.post("/ipc/App_info"), std::make_pair(404, Json("Command App_info not found")));
    EXPECT_EQ(s.post("/ipc/app_info%20"), std::make_pair(404, Json("Command app_info  not found")));
    EXPECT_EQ(s.post("/ipc/chat_session_delete"),
              std::make_pair(400, Json("invalid args `id` for command `chat_session_delete`: command "
                                       "chat_session_delete missing required key id")));

    // A window operation outside the allowed few is refused; an allowed one reaches the window host.
    EXPECT_EQ(s.post("/window/set_always_on_top?window=main").first, 400);
    EXPECT_EQ(s.post("/window/open_url?window=main", Json{{"url", "file:///etc/passwd"}}).first, 400);
    EXPECT_EQ(s.post("/window/minimize?window=nowhere").first, 400);
    EXPECT_EQ(s.post("/window/minimize?window=tray-menu"), std::make_pair(200, Json(nullptr)));
    EXPECT_EQ(s.post("/test/dialog-answers", Json::array({"/picked"})).first, 200);
    EXPECT_EQ(s.post("/window/dialog_open?window=main", Json{{"directory", true}}), std::make_pair(200, Json("/picked")));
    EXPECT_EQ(s.post("/window/dialog_open?window=main"), std::make_pair(200, Json(nullptr)));
    auto [wst, ops] = s.post("/test/window-ops");
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]["window"], "tray-menu");
    EXPECT_EQ(ops[0]["op"], "minimize");
    EXPECT_EQ(ops[1]["op"], "dialog_open");

    // app_quit answers, then the program ends with code 0.
    EXPECT_EQ(s.post("/ipc/app_quit"), std::make_pair(200, Json(nullptr)));
    int status = -1;
    waitpid(s.pid, &status, 0);
    s.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Serve, RefusesRequestsWithoutTokenOrFromElsewhere) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    std::string own = "127.0.0.1:" + std::to_string(s.port);
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer " + std::string(s.token.size(), '0')}}, 401},
        {"token without Bearer", {{"Authorization", s.token}}, 401},
        {"foreign host", {{"Authorization", "Bearer " + s.token}, {"Host", "evil.example:" + std::to_string(s.port)}}, 403},
        {"host on another port", {{"Authorization", "Bearer " + s.token}, {"Host", "127.0.0.1:1"}}, 403},
        {"foreign origin", {{"Authorization", "Bearer " + s.token}, {"Origin", "http://evil.example"}}, 403},
        {"null origin", {{"Authorization", "Bearer " + s.token}, {"Origin", "null"}}, 403},
        {"own origin", {{"Authorization", "Bearer " + s.token}, {"Origin", "http://" + own}}, 200},
        {"localhost", {{"Authorization", "Bearer " + s.token}, {"Host", "localhost:" + std::to_string(s.port)},
                       {"Origin", "http://localhost:" + std::to_string(s.port)}}, 200},
    };
    for (const auto& c : cases) {
        auto cl = s.client();
        auto r = cl.Post("/ipc/app_info", c.headers, "{}", "application/json");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << c.what;
        if (c.status != 200) {
            auto ev = cl.Get("/events?window=main", c.headers);
            ASSERT_TRUE(ev) << c.what;
            EXPECT_EQ(ev->status, c.status) << c.what;
        }
    }
    // The test hooks need the token too.
    auto cl = s.client();
    EXPECT_EQ(cl.Post("/test/window-ops", "{}", "application/json")->status, 401);
}

namespace {

// A pipe holding `text` whose read end a started program inherits: the way a restart hands the token on.
struct HandedPipe {
    int fd = -1;
    explicit HandedPipe(const std::string& text) {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        (void)!write(p[1], text.data(), text.size());
        close(p[1]);
        fd = p[0];
    }
    ~HandedPipe() { close(fd); }
    std::string variable() const { return "THB_SERVE_TOKEN_FD=" + std::to_string(fd); }
};

}  // namespace

// A program restarted after an update is handed the token the open page holds.
TEST(Serve, TakesAHandedTokenOnlyInTheServersOwnForm) {
    const std::string handed(64, 'a');
    ServeOptions o;
    {
        HandedPipe pipe(handed);
        o.env = {pipe.variable()};
        Served s(o);
        ASSERT_GT(s.port, 0) << s.line;
        EXPECT_EQ(s.token, handed);
        EXPECT_EQ(s.post("/ipc/app_info").first, 200);
    }
    for (std::string weak : {std::string("abc"), std::string(64, 'A'), std::string(63, 'a'), std::string()}) {
        HandedPipe pipe(weak);
        o.env = {pipe.variable()};
        Served other(o);
        ASSERT_GT(other.port, 0) << other.line;
        EXPECT_NE(other.token, weak);
        EXPECT_EQ(other.token.size(), 64u);
    }
    // A token in the environment, where any process of the user could read it, is not taken.
    o.env = {"THB_SERVE_TOKEN=" + handed};
    Served from_env(o);
    ASSERT_GT(from_env.port, 0) << from_env.line;
    EXPECT_NE(from_env.token, handed);
}

TEST(Serve, ServesThePageWithItsPolicyAndWithoutTheToken) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    auto c = s.client();
    c.set_keep_alive(true);
    for (const char* path : {"/", "/index.html"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
        std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("nonce"), std::string::npos) << csp;
        EXPECT_EQ(r->body.find(s.token), std::string::npos);
        // Clients are told the idle limit, so that they stop reusing a connection before it closes.
        EXPECT_EQ(r->get_header_value("Keep-Alive").rfind("timeout=5", 0), 0u) << r->get_header_value("Keep-Alive");
    }
    EXPECT_EQ(c.Get("/assets/missing.js")->status, 404);
    // Static files still check the Host.
    EXPECT_EQ(c.Get("/", {{"Host", "evil.example"}})->status, 403);
}

TEST(Serve, EventsReachTheirWindowsInOrder) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    EventReader main_w(s, "main", "last");
    EventReader tray(s, "tray-menu", "last");

    EXPECT_EQ(s.post("/test/emit", Json{{"name", "tray-menu-show"}, {"payload", nullptr}, {"target", "tray-menu"}}).first, 200);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(s.post("/test/emit", Json{{"name", "job-output"}, {"payload", Json{{"n", i}, {"text", "ü\n"}}}}).first, 200);
    EXPECT_EQ(s.post("/test/emit", Json{{"name", "last"}, {"payload", "done"}}).first, 200);
    main_w.join();
    tray.join();

    auto only = [](const EventReader& r, const std::string& name) {
        std::vector<Json> out;
        for (auto& [n, p] : r.events)
            if (n == name) out.push_back(p);
        return out;
    };
    EXPECT_TRUE(only(main_w, "tray-menu-show").empty());
    ASSERT_EQ(only(tray, "tray-menu-show").size(), 1u);
    EXPECT_EQ(tray.events.front().first, "tray-menu-show");
    for (const auto* r : {&main_w, &tray}) {
        auto outs = only(*r, "job-output");
        ASSERT_EQ(outs.size(), 20u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(outs[i], (Json{{"n", i}, {"text", "ü\n"}}));
    }
}

TEST(Serve, AnActivityEntryReachesBothWindows) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    EventReader main_w(s, "main", "activity");
    EventReader tray(s, "tray-menu", "activity");
    EXPECT_EQ(s.post("/ipc/setting_set", Json{{"key", "ai_auto_approve_all"}, {"value", "true"}}),
              std::make_pair(200, Json(nullptr)));
    main_w.join();
    tray.join();
    for (const auto* r : {&main_w, &tray}) {
        ASSERT_EQ(r->events.size(), 1u);
        const Json& e = r->events[0].second;
        EXPECT_EQ(e["level"], "warning");
        EXPECT_EQ(e["category"], "security");
        EXPECT_EQ(e["message"], "AI auto-approve set to true");
    }
    EXPECT_EQ(main_w.events[0].second, tray.events[0].second);
}

namespace {

// Sends raw bytes on a fresh connection and gives the status of the answer (0 when none came in 5 s);
// `head` gets what came up to the end of the answer's header block.
int raw_status(int port, const std::string& bytes, std::string* head = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return 0;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!write(fd, bytes.data(), bytes.size());
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (head) *head = got.substr(0, got.find("\r\n\r\n"));
    if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
    return std::stoi(got.substr(9, 3));
}

}  // namespace

TEST(Serve, ScreensBodiesBeforeReadingThem) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    std::string auth = "Authorization: Bearer " + s.token + "\r\n";
    std::string json = "Content-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;  // the body is announced but never sent: an answer proves it was not awaited
        int status;
    } cases[] = {
        {"no token, huge body", "POST /ipc/app_info HTTP/1.1\r\n" + host + json + "Content-Length: 1000000000\r\n\r\n", 401},
        {"body past the cap", "POST /ipc/app_info HTTP/1.1\r\n" + host + auth + json + "Content-Length: 100000000\r\n\r\n", 413},
        {"no length", "POST /ipc/app_info HTTP/1.1\r\n" + host + auth + json + "\r\n", 411},
        {"chunked", "POST /ipc/app_info HTTP/1.1\r\n" + host + auth + json + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"form type", "POST /ipc/app_info HTTP/1.1\r\n" + host + auth +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n\r\n{}", 415},
        {"two hosts", "POST /ipc/app_info HTTP/1.1\r\n" + host + host + auth + json + "Content-Length: 2\r\n\r\n{}", 400},
        {"unknown method with a body", "PUT /ipc/app_info HTTP/1.1\r\n" + host + json + "Content-Length: 1000000000\r\n\r\n", 401},
        {"fine", "POST /ipc/app_info HTTP/1.1\r\n" + host + auth + "Content-Type: application/json; charset=utf-8\r\n"
                     "Content-Length: 2\r\nConnection: close\r\n\r\n{}", 200},
    };
    for (const auto& c : cases) {
        std::string head;
        EXPECT_EQ(raw_status(s.port, c.request, &head), c.status) << c.what;
        // The connection of a refused request ends with its answer, which says so.
        if (c.status != 200) {
            EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << c.what << "\n" << head;
        }
    }

    // A key given twice is refused, at any depth, before the command runs.
    auto cl = s.client();
    auto r = cl.Post("/ipc/setting_set", s.auth(), R"({"key":"a","value":"1","key":"b"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json::parse(r->body), "invalid args `key` for command `setting_set`: duplicate field `key`");
    r = cl.Post("/ipc/project_update", s.auth(),
                R"({"id":"x","deploy":{"serverId":"a","remotePath":"/r","serverId":"b"}})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body), "invalid args `deploy` for command `project_update`: duplicate field `serverId`");
    auto [st, all] = s.post("/ipc/settings_all");
    EXPECT_FALSE(all.contains("a") || all.contains("b")) << all.dump();
}

namespace {

// A connection to the server; with `receive_buffer`, that much room to receive in (set before connecting).
int connect_raw(int port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Raises this process's descriptor limit as far as allowed; whether it reaches `need`.
bool raise_descriptor_limit(rlim_t need) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur >= need;
}

// Opens `n` connections that start a request and never finish its headers.
void open_strangers(int port, int n, std::vector<int>& fds) {
    for (int i = 0; i < n; ++i) {
        int fd = connect_raw(port);
        if (fd < 0) continue;
        (void)!write(fd, "POST /ipc/app_info HTTP/1.1\r\nHo", 31);
        fds.push_back(fd);
    }
}

}  // namespace

TEST(Serve, ACommandIsAnsweredDuringAFlood) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
    std::vector<int> fds;
    // Senders that never finish their headers, and event streams nobody reads.
    open_strangers(s.port, 200, fds);
    for (int i = 0; i < 70; ++i) {
        int fd = connect_raw(s.port);
        if (fd < 0) continue;
        std::string req = "GET /events?window=main HTTP/1.1\r\n" + host + "Authorization: Bearer " + s.token + "\r\n\r\n";
        (void)!write(fd, req.data(), req.size());
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c = s.client();
    c.set_read_timeout(5);  // the streams never end: a command stuck behind them would never be answered
    c.set_connection_timeout(5);
    auto r = c.Post("/ipc/app_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (int fd : fds) close(fd);
}

TEST(Serve, StrangersBeyondTheConnectionCapGiveWayToThePage) {
    if (!raise_descriptor_limit(1400)) GTEST_SKIP() << "needs more descriptors than the connection cap";
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    // The page's event stream is open before the flood: having shown the token, it must outlast it.
    EventReader page(s, "main", "after-flood");
    std::vector<int> fds;
    open_strangers(s.port, 1200, fds);
    ASSERT_GT(fds.size(), 1100u);
    auto c = s.client();
    c.set_read_timeout(10);  // far below the 30 s a stranger may take over its request
    c.set_connection_timeout(10);
    auto r = c.Post("/ipc/app_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The oldest strangers made room: the server has closed the first connection.
    pollfd p{fds.front(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char b;
    EXPECT_EQ(read(fds.front(), &b, 1), 0);
    EXPECT_EQ(s.post("/test/emit", {{"name", "after-flood"}, {"payload", 1}}).first, 200);
    page.join();
    EXPECT_EQ(page.names(), std::vector<std::string>{"after-flood"});
    for (int fd : fds) close(fd);
}

namespace {

using Clock = std::chrono::steady_clock;

// Sends `request` on an open connection and reads its answer to the end (by its Content-Length) by
// `until`: the answer's status, or -1 when the connection ended first or the answer did not come in time.
int exchange(int fd, const std::string& request, Clock::time_point until) {
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return -1;
    std::string got;
    size_t head_end = std::string::npos, want = 0;
    while (head_end == std::string::npos || got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return -1;
        char buf[16384];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        got.append(buf, size_t(n));
        if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
            std::smatch m;
            std::string head = got.substr(0, head_end);
            want = head_end + 4;
            if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                want += std::stoul(m[1]);
        }
    }
    return std::stoi(got.substr(9, 3));
}

std::string get_request(int port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// One GET on an open keep-alive connection: the answer's status, or -1 when the connection ended first.
int get_on(int fd, int port, const std::string& path) {
    return exchange(fd, get_request(port, path), Clock::now() + std::chrono::seconds(10));
}

}  // namespace

TEST(Serve, ThePagesFilesKeepFlowingThroughAFloodOfStrangers) {
    if (!raise_descriptor_limit(3200)) GTEST_SKIP() << "needs more descriptors than twice the connection cap";
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    std::vector<int> fds;
    open_strangers(s.port, 1100, fds);
    // The page loads its files over one connection while fresh strangers keep coming, far more of them
    // than the cap: each takes the place of an older stranger, never of the page's connection.
    int page = connect_raw(s.port);
    ASSERT_GE(page, 0);
    for (int round = 0; round < 14; ++round) {
        EXPECT_EQ(get_on(page, s.port, "/"), 200) << "after " << round * 100 << " more strangers";
        open_strangers(s.port, 100, fds);
    }
    EXPECT_EQ(get_on(page, s.port, "/index.html"), 200);
    close(page);
    for (int fd : fds) close(fd);
    fds.clear();

    // Strangers that all complete their requests still give way to a command.
    for (int i = 0; i < 1100; ++i) {
        int fd = connect_raw(s.port);
        if (fd < 0) continue;
        fds.push_back(fd);
        get_on(fd, s.port, "/");
    }
    auto c = s.client();
    c.set_read_timeout(10);
    c.set_connection_timeout(10);
    auto r = c.Post("/ipc/app_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (int fd : fds) close(fd);
}

TEST(Serve, AClosedEventStreamLeavesItsPlaceAtOnce) {
    if (!raise_descriptor_limit(1400)) GTEST_SKIP() << "needs more descriptors than the connection cap";
    // The pings fall far apart: opening the streams may take longer than their usual 15 s on a busy
    // machine, and the test must end long before a stream that missed its page going is written to.
    ServeOptions o;
    o.env = {"THB_TEST_STREAM_PING_MS=120000"};
    Served s(o);
    ASSERT_GT(s.port, 0) << s.line;
    const std::string req = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                            "\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
    auto open_stream = [&] {
        int fd = connect_raw(s.port);
        if (fd >= 0) (void)!write(fd, req.data(), req.size());
        return fd;
    };
    // Streams wait 120 s between pings here. The witness opens first, so its first ping falls due before that
    // of any stream opened after it: until then a stream that only notices its page gone when it next
    // writes still holds its place.
    int witness = open_stream();
    ASSERT_GE(witness, 0);
    std::vector<int> fds;
    for (int i = 0; i < 1100; ++i)
        if (int fd = open_stream(); fd >= 0) fds.push_back(fd);
    // Every stream the server took has shown the token and started; the ones over the cap are closed.
    size_t started = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 20000) == 1 && read(fd, buf, sizeof buf) > 12 && std::string(buf, 12) == "HTTP/1.1 200") ++started;
    }
    EXPECT_GE(started, 1000u);
    for (int fd : fds) close(fd);

    std::string seen;
    bool answered = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !answered && std::chrono::steady_clock::now() < until;) {
        auto c = s.client();
        c.set_connection_timeout(2);
        c.set_read_timeout(2);
        auto r = c.Post("/ipc/app_info", s.auth(), "{}", "application/json");
        answered = r && r->status == 200;
        pollfd p{witness, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = read(witness, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, size_t(n));
        }
        if (answered || seen.find(": ping") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answered) << "no command was answered before the streams' first ping fell due";
    EXPECT_EQ(seen.find(": ping"), std::string::npos);
    close(witness);
}

namespace {

// A line of /proc/<pid>/status, in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Reads what `fd` still gives until the other end closes it; false when it is still open after `limit`.
bool ends_within(int fd, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return false;
        if (read(fd, buf, sizeof buf) <= 0) return true;
    }
}

}  // namespace

TEST(Serve, StalledEventReadersCannotGrowTheProgram) {
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    const std::string req = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                            "\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
    // Twenty pages with the key whose streams stop being read once they are open.
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
        std::string head;
        char c;
        while (head.find(": connected\n\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
        ASSERT_NE(head.find(": connected"), std::string::npos) << head;
        stalled.push_back(fd);
    }
    // The peak from here on is what the events cost (writing 5 resets it to the current size).
    std::ofstream("/proc/" + std::to_string(s.pid) + "/clear_refs") << "5";
    const long before_kb = status_kb(s.pid, "VmRSS");
    ASSERT_GT(before_kb, 0);

    auto c = s.client();
    const Json event = {{"name", "job-output"}, {"payload", {{"text", std::string(256 * 1024, 'x')}}}};
    const std::string body = event.dump();
    for (int i = 0; i < 100; ++i) {
        auto r = c.Post("/test/emit", s.auth(), body, "application/json");
        ASSERT_TRUE(r) << "event " << i;
        ASSERT_EQ(r->status, 200) << "event " << i;
    }
    const long peak_kb = status_kb(s.pid, "VmHWM");
    EXPECT_LT(peak_kb - before_kb, 100 * 1024) << "from " << before_kb << " kB to a peak of " << peak_kb << " kB";
    // Commands keep answering, and every stalled stream has been closed: its page opens it again.
    auto r = c.Post("/ipc/app_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (int fd : stalled) {
        EXPECT_TRUE(ends_within(fd, std::chrono::seconds(60))) << "a stream that stopped reading is still open";
        close(fd);
    }
}

namespace {

// The files a browser fetches for the page: "/", and the assets it and its style sheets name.
std::vector<std::string> page_files(const Served& s) {
    std::vector<std::string> files = {"/"};
    auto c = s.client();
    std::regex asset(R"((/assets/[A-Za-z0-9._-]+))");
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0 && !files[i].ends_with(".css")) continue;
        auto r = c.Get(files[i]);
        if (!r) continue;
        for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), asset); it != std::sregex_iterator(); ++it)
            if (std::find(files.begin(), files.end(), (*it)[1].str()) == files.end()) files.push_back((*it)[1].str());
    }
    return files;
}

}  // namespace

namespace {

// Sends "GET <path>" on every connection at once and reads the answers as they come, within `limit`
// for all of them; how many answered 200. A connection that ends or does not answer is closed and
// set to -1.
size_t get_on_all(std::vector<int>& fds, int port, const std::string& path, std::chrono::seconds limit) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::string> got(fds.size());
    std::vector<size_t> want(fds.size(), 0);
    std::vector<bool> done(fds.size(), false);
    auto drop = [&](size_t i) {
        close(fds[i]);
        fds[i] = -1;
    };
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i] >= 0 && write(fds[i], req.data(), req.size()) != ssize_t(req.size())) drop(i);
    size_t ok = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pollfd> wait;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i] >= 0 && !done[i]) {
                wait.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (wait.empty() || left.count() <= 0 || poll(wait.data(), wait.size(), int(left.count())) <= 0) {
            for (size_t i : which) drop(i);
            return ok;
        }
        for (size_t k = 0; k < wait.size(); ++k) {
            if (!wait[k].revents) continue;
            const size_t i = which[k];
            char buf[16384];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n <= 0) {
                drop(i);
                continue;
            }
            got[i].append(buf, size_t(n));
            size_t head_end = got[i].find("\r\n\r\n");
            if (want[i] == 0 && head_end != std::string::npos) {
                std::smatch m;
                std::string head = got[i].substr(0, head_end);
                want[i] = head_end + 4;
                if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
                    want[i] += std::stoul(m[1]);
            }
            if (want[i] != 0 && got[i].size() >= want[i]) {
                if (got[i].rfind("HTTP/1.1 200", 0) == 0) ++ok;
                done[i] = true;
            }
        }
    }
}

// The page loads as a browser loads it: it opens its connections at once and fetches its files over
// them, each answered within get_on's limit.
void load_page(int port, const std::vector<std::string>& files, const std::string& note) {
    std::vector<int> page;
    for (int i = 0; i < 6; ++i)
        if (int fd = connect_raw(port); fd >= 0) page.push_back(fd);
    ASSERT_EQ(page.size(), 6u) << note;
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(get_on(page[i % page.size()], port, files[i]), 200) << files[i] << " (" << note << ")";
    for (int fd : page) close(fd);
}

}  // namespace

TEST(Serve, ThePageLoadsWhileIdleStrangersHoldEveryPlace) {
    if (!raise_descriptor_limit(2200)) GTEST_SKIP() << "needs more descriptors than the strangers";
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    const std::vector<std::string> files = page_files(s);
    ASSERT_GE(files.size(), 3u);  // the page, its script and its style sheet at least

    // 1,500 strangers, more than the cap, each fetch the page and then sit idle; just before the page
    // comes they all fetch it once more, so that every place is held within the idle limit.
    std::vector<int> strangers;
    for (int i = 0; i < 1500; ++i)
        if (int fd = connect_raw(s.port); fd >= 0) strangers.push_back(fd);
    get_on_all(strangers, s.port, "/", std::chrono::seconds(120));
    const size_t holding = get_on_all(strangers, s.port, "/", std::chrono::seconds(120));
    // Each of the page's fresh connections takes the place of an idle stranger, never of another of
    // the page's.
    load_page(s.port, files, std::to_string(holding) + " strangers held a place");
    for (int fd : strangers)
        if (fd >= 0) close(fd);
}

namespace {

// A reader that stops reading: it asks for `path` over and over on one connection, pipelined, with a
// small receive buffer, and never reads an answer. The server's write waits for room while the next
// requests wait behind it, unread. Returns the connection once the first answer has begun to arrive.
int stalled_reader(int port, const std::string& path) {
    int fd = connect_raw(port, 4096);
    if (fd < 0) return -1;
    // Each request is larger than the server reads at once, so that those behind the first stay
    // waiting on the socket.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nX-Pad: " + std::string(6000, 'x') + "\r\n\r\n";
    std::string all;
    for (int i = 0; i < 40; ++i) all += req;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)!write(fd, all.data(), all.size());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(Serve, StrangersHoldingEveryPlaceNeverKeepThePageOrACommandOut) {
    if (!raise_descriptor_limit(1600)) GTEST_SKIP() << "needs more descriptors than the connection cap";
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    const std::vector<std::string> files = page_files(s);
    ASSERT_GE(files.size(), 3u);
    std::string largest;
    size_t largest_size = 0;
    {
        auto c = s.client();
        for (const auto& f : files)
            if (auto r = c.Get(f); r && r->body.size() > largest_size) largest_size = r->body.size(), largest = f;
    }

    // The oldest places go to readers that stopped reading with requests waiting, the next to senders
    // that never finish their headers, and the newest to senders trickling a byte at a time; together
    // they are more than the cap.
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i)
        if (int fd = stalled_reader(s.port, largest); fd >= 0) stalled.push_back(fd);
    ASSERT_EQ(stalled.size(), 20u) << largest << " (" << largest_size << " bytes)";
    std::vector<int> idle;
    open_strangers(s.port, 1100, idle);
    std::vector<int> trickling;
    for (int i = 0; i < 20; ++i)
        if (int fd = connect_raw(s.port); fd >= 0) trickling.push_back(fd);
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
        for (int fd : trickling) (void)!write(fd, head.data(), head.size());
        while (!done) {
            for (int fd : trickling) (void)!write(fd, "a", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The page's first load and a command carrying the token are each answered long before a stalled
    // reader's write would give up (30 s).
    load_page(s.port, files, "strangers held every place");
    auto c = s.client();
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    auto r = c.Post("/ipc/app_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);

    done = true;
    trickler.join();
    for (auto* fds : {&stalled, &idle, &trickling})
        for (int fd : *fds) close(fd);
}

namespace {

// A connection to the server, given up when it is not made by `until` (a full listening queue drops
// the handshake, and the system tries again only after a second and more).
int connect_by(int port, Clock::time_point until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
    timeval tv{time_t(std::max<long long>(left, 1) / 1'000'000), suseconds_t(std::max<long long>(left, 1) % 1'000'000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (left <= 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Senders of one byte: each of `senders` threads connects again and again as fast as it can, sends one
// byte on each connection and keeps its last `keep` connections open, whatever the server did with them
// (as a sender that never reads would until its own descriptors run out).
class OneByteFlood {
  public:
    OneByteFlood(int port, int senders, size_t keep) {
        for (int i = 0; i < senders; ++i)
            threads_.emplace_back([this, port, keep] {
                std::deque<int> held;
                while (!stop_) {
                    int fd = connect_by(port, Clock::now() + std::chrono::milliseconds(500));
                    if (fd < 0) continue;
                    (void)!write(fd, "G", 1);
                    held.push_back(fd);
                    ++opened_;
                    if (held.size() > keep) {
                        close(held.front());
                        held.pop_front();
                    }
                }
                for (int fd : held) close(fd);
            });
    }
    ~OneByteFlood() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    size_t opened() const { return opened_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> opened_{0};
    std::vector<std::thread> threads_;
};

// The page loads as a browser loads it, by `until`: six connections opened at once, its files fetched
// over them side by side. A kept connection the server closed before answering is replaced by a fresh
// one, as a browser does (an idle kept connection may be closed at any time); a fresh one is not.
// Whether every file came; `why` says what failed first.
bool load_page_by(int port, const std::vector<std::string>& files, Clock::time_point until, std::string& why) {
    constexpr size_t kConns = 6;
    std::mutex mu;
    auto fetch = [&](size_t k) {
        int fd = connect_by(port, until);
        bool reused = false;
        for (size_t i = k; i < files.size(); i += kConns) {
            int st = fd >= 0 ? exchange(fd, get_request(port, files[i]), until) : -1;
            if (st == -1 && reused && Clock::now() < until) {
                close(fd);
                fd = connect_by(port, until);
                reused = false;
                st = fd >= 0 ? exchange(fd, get_request(port, files[i]), until) : -1;
            }
            if (st != 200) {
                std::lock_guard lk(mu);
                if (why.empty())
                    why = files[i] + (fd < 0 ? ": no connection" : st == -1 ? ": no answer" : ": status " + std::to_string(st));
                break;
            }
            reused = true;
        }
        if (fd >= 0) close(fd);
    };
    std::vector<std::thread> conns;
    for (size_t k = 0; k < kConns; ++k) conns.emplace_back(fetch, k);
    for (auto& t : conns) t.join();
    return why.empty();
}

std::string app_info_request(const Served& s) {
    return "POST /ipc/app_info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
           "\r\nAuthorization: Bearer " + s.token + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// With a hard limit of 1,024 descriptors the program cannot raise its own, so it keeps as many places as
// those allow: strangers that each send one byte, far more than that, still give way to the page and to
// a command at once, instead of the accept loop running out of descriptors with the flood queued in front.
TEST(Serve, UnderALowDescriptorLimitOneByteSendersNeverHoldThePageOrACommandOff) {
    if (!raise_descriptor_limit(3200)) GTEST_SKIP() << "needs more descriptors than the strangers";
    ServeOptions o;
    o.launcher = {"prlimit", "--nofile=1024:1024", "--"};
    Served s(o);
    ASSERT_GT(s.port, 0) << s.line;
    {
        std::ifstream in("/proc/" + std::to_string(s.pid) + "/limits");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(std::regex_search(text, std::regex("Max open files +1024 +1024"))) << text;
    }
    const std::vector<std::string> files = page_files(s);
    ASSERT_GE(files.size(), 3u);

    // More than the limit and a full listening queue together.
    OneByteFlood flood(s.port, 4, 700);
    for (auto until = Clock::now() + std::chrono::seconds(60); flood.opened() < 1600 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(flood.opened(), 1600u);

    // The page starts as it does in a browser: its files, then its first command. Both come well within
    // a limit far over the time they take (a quarter of a second without the limit), for a busy machine.
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(10);
    std::string why;
    EXPECT_TRUE(load_page_by(s.port, files, until, why)) << why << " after " << seconds_since(start) << " s";
    const double page_s = seconds_since(start);
    const auto command_start = Clock::now();
    int fd = connect_by(s.port, until);
    ASSERT_GE(fd, 0) << "no connection after " << seconds_since(start) << " s";
    EXPECT_EQ(exchange(fd, app_info_request(s), until), 200) << "after " << seconds_since(start) << " s";
    const double command_s = seconds_since(command_start);
    // The connections leave the program the descriptors of its own work: a folder typed in the page's
    // dialog is opened to be checked, each time.
    const std::string typed = R"({"directory":true,"typed":["/tmp"]})";
    const std::string check = "POST /window/dialog_open?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                              "\r\nAuthorization: Bearer " + s.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(typed.size()) + "\r\n\r\n" + typed;
    for (int i = 0; i < 10; ++i)
        if (const int st = exchange(fd, check, Clock::now() + std::chrono::seconds(10)); st != 200) {
            ADD_FAILURE() << "typed folder check " << i << ": " << st;
            break;
        }
    close(fd);
    std::printf("1024 descriptors, four one-byte senders (%zu connections): the page in %.2f s, then a command in %.2f s\n",
                flood.opened(), page_s, command_s);
}

namespace {

// Strangers that each send a byte of a header block that never ends every 100 ms; one the server drops
// comes back a second later.
class TricklingCrowd {
  public:
    TricklingCrowd(int port, size_t n) : port_(port), fds_(n, -1), back_(n) {
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingCrowd() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    size_t holding() const { return holding_; }

  private:
    void run() {
        while (!stop_) {
            const auto now = Clock::now();
            size_t held = 0;
            for (size_t i = 0; i < fds_.size(); ++i) {
                int& fd = fds_[i];
                if (fd < 0 && now >= back_[i]) {
                    fd = connect_by(port_, now + std::chrono::milliseconds(200));
                    static const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
                    if (fd >= 0 && write(fd, head.data(), head.size()) != ssize_t(head.size())) close(std::exchange(fd, -1));
                }
                if (fd < 0) continue;
                char b;
                if (recv(fd, &b, 1, MSG_DONTWAIT) == 0 || send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    close(std::exchange(fd, -1));
                    back_[i] = now + std::chrono::seconds(1);
                    continue;
                }
                ++held;
            }
            holding_ = held;
            std::this_thread::sleep_until(now + std::chrono::milliseconds(100));
        }
    }
    int port_;
    std::vector<int> fds_;
    std::vector<Clock::time_point> back_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> holding_{0};
    std::thread thread_;
};

}  // namespace

// A request on a fresh connection is never the stranger that gives way, even while its thread has not
// read it yet or when it comes a moment after its connection (a client on a busy machine, a browser's
// connection opened ahead): 1,200 strangers trickling bytes hold every place meanwhile and keep coming
// back. Longer runs are the bridge flood benchmark's.
TEST(Serve, RequestsOnFreshConnectionsAreNeverDroppedForTricklingStrangers) {
    if (!raise_descriptor_limit(1600)) GTEST_SKIP() << "needs more descriptors than the strangers";
    Served s;
    ASSERT_GT(s.port, 0) << s.line;
    const std::vector<std::string> files = page_files(s);
    ASSERT_GE(files.size(), 3u);
    TricklingCrowd crowd(s.port, 1200);
    for (auto until = Clock::now() + std::chrono::seconds(60); crowd.holding() < 1100 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(crowd.holding(), 1100u);

    std::atomic<size_t> answered{0};
    std::mutex mu;
    std::vector<std::string> dropped;
    const auto end = Clock::now() + std::chrono::seconds(10);
    // Two pages fetching their files, and a client with the key; every other request of each comes
    // 150 ms after its connection, longer than a trickler waits between bytes.
    auto client = [&](int which) {
        for (size_t round = 0; Clock::now() < end; ++round) {
            const std::string request = which == 2 ? app_info_request(s) : get_request(s.port, files[round % files.size()]);
            const auto until = Clock::now() + std::chrono::seconds(10);
            int fd = connect_by(s.port, until);
            const bool late = round % 2 == 1;
            if (fd >= 0 && late) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const int st = fd >= 0 ? exchange(fd, request, until) : -1;
            if (fd >= 0) close(fd);
            if (st == 200) {
                ++answered;
                continue;
            }
            std::lock_guard lk(mu);
            dropped.push_back(std::string(which == 2 ? "app_info" : "page") + (late ? " (late)" : "") + ": " +
                              (st == -1 ? "no answer" : std::to_string(st)));
        }
    };
    std::vector<std::thread> clients;
    for (int which = 0; which < 3; ++which) clients.emplace_back(client, which);
    for (auto& t : clients) t.join();
    std::printf("1,200 trickling strangers (%zu holding): %zu requests on fresh connections answered, %zu dropped\n",
                crowd.holding(), answered.load(), dropped.size());
    EXPECT_TRUE(dropped.empty()) << dropped.size() << " dropped, the first: " << dropped.front();
    EXPECT_GE(answered.load(), 20u);
}
