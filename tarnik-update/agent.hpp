#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace th::update {

struct AgentOptions {
    std::chrono::milliseconds connect_timeout{10000};
    // Longest time without a received byte, from the request on; the whole transfer has no limit.
    std::chrono::milliseconds stall_limit{60000};
    long max_redirects = 10;
    // Test hooks only: plain http to 127.0.0.1 is accepted (a package download ignores this), and
    // `ca_file` (PEM) is the one trusted CA.
    bool allow_loopback_http = false;
    std::string ca_file;
};

// The final answer's head: its status and the Content-Length value when it is a plain number.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

struct Handlers {
    std::function<void(const Head&)> on_head;
    // Each received piece of the body, at most 64 KiB.
    std::function<void(std::string_view)> on_data;
    // Called between pieces and while the transfer waits, at least once a second.
    std::function<void()> poll;
};

// Why a transfer failed, in the HTTP library's words. `in_body` tells a failure while the body of a
// successful answer was arriving from one before it (connection, TLS, status 400 or above, redirects).
struct Failure {
    bool in_body = false;
    std::string text;
};

// The update HTTP client: a fresh connection per call, user agent "Tarnik-Updater/1.1.0", https only
// (also for redirects, at most 10), proxies from the environment, the system's CAs. Blocking. An
// exception thrown by a handler ends the transfer and passes through unchanged.
std::optional<Failure> fetch(const std::string& url, const Handlers& handlers, const AgentOptions& options);

// Parses a Content-Length value: visible ASCII only, an unsigned 64-bit decimal, one leading '+'.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace th::update
