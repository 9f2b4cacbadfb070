#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace th {

// Header names as received, compared case-insensitively.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct HttpSettings {
    std::string user_agent = "TarnikHub/" TH_VERSION;
    // Only the connection attempt is limited; a connected but slow response is never cut off.
    std::chrono::milliseconds connect_timeout{20000};
    long max_redirects = 10;
    // Pooled connections idle for longer than this are closed instead of reused.
    std::chrono::seconds max_idle{90};
    std::chrono::seconds keepalive_idle{15};
    std::chrono::seconds keepalive_interval{15};
    int keepalive_probes = 3;
    // A second address family is tried when the first has not connected within this time.
    std::chrono::milliseconds family_race{300};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent after the defaults; a header named here replaces the default of the same name (Accept).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Limits the whole transfer, connecting included; zero leaves it unlimited. Running out is AppError
    // Http like any transport failure.
    std::chrono::milliseconds timeout{0};
    // Called once before the first body chunk, with the final response's status and headers (after
    // redirects). Optional.
    std::function<void(long status, const HttpHeaders& headers)> on_head;
    // Streams the body: called per chunk; return false to stop the transfer (the response is then
    // marked aborted, no error). Without it the body is collected into the response.
    std::function<bool(std::string_view chunk)> on_data;
    // Polled while the transfer runs (also while connecting); true stops it like on_data's false.
    std::function<bool()> cancelled;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;
    std::string body;       // empty when on_data was given
    std::string final_url;  // after redirects
    bool aborted = false;   // stopped by on_data or cancelled
};

// The one HTTP client of the back end: user agent, Accept "*/*", connect time-out, at most 10
// redirects in a row, TCP keep-alive, HTTP/1.1 only (ALPN "http/1.1" over TLS), proxies from the
// environment (http_proxy, https_proxy, no_proxy), the system's root certificates. All requests share
// one connection pool. Safe to use from any number of threads at once.
class HttpClient {
  public:
    // Throws AppError "http client" when the library cannot be initialised.
    explicit HttpClient(HttpSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocking: call it from a task or the blocking pool. A transport failure (DNS, connect, TLS,
    // too many redirects, a reset) throws AppError Http; any HTTP status is a normal answer. An
    // exception thrown by on_head or on_data passes through unchanged.
    HttpResponse request(const HttpRequest& req) const;

    const HttpSettings& settings() const { return settings_; }

  private:
    struct Pool;
    HttpSettings settings_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace th
