/*
 * Runs one blocking HTTP GET through libcurl and passes the answer to the caller's handlers. fetch
 * keeps a Transfer on its stack and gives its address to the header, write and progress callbacks,
 * which run on the calling thread inside curl_easy_perform. To stop, a callback stores an
 * exception in `thrown` or a text in `refused` and returns an error value. fetch then rethrows the
 * exception, or reports the stored text in place of libcurl's.
 */
#include "tarnik-update/agent.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace th::update {

namespace {

using Clock = std::chrono::steady_clock;

// Holds references, not copies: the handlers and options must outlive the transfer.
struct Transfer {
    Transfer(const Handlers& handlers, const AgentOptions& options) : h(handlers), opt(options) {}
    const Handlers& h;
    const AgentOptions& opt;
    CURL* curl = nullptr;
    // Counts from construction, so connecting and waiting for the first header are part of the
    // silence that stall_limit measures.
    Clock::time_point last_byte = Clock::now();
    // An exception must not unwind through libcurl's C frames, so callbacks park it here until
    // curl_easy_perform has returned.
    std::exception_ptr thrown;
    std::optional<std::string> refused;  // our own reason to stop, in place of the library's
    std::string content_length;
    bool have_length = false;
    bool in_body = false;
};

// In test mode plain http may reach 127.0.0.1 only; every hop is checked.
bool allowed_url(const char* url, const AgentOptions& opt) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "", hst = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    if (s == "https") return true;
    // Compares the host as text: "localhost" is refused even where it resolves to 127.0.0.1.
    return opt.allow_loopback_http && s == "http" && hst == "127.0.0.1";
}

size_t on_header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->last_byte = Clock::now();
    // libcurl delivers one complete header line per call, line end included and without a closing
    // null, so the length must bound each read.
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim status) starts afresh.
        t->have_length = false;
        t->content_length.clear();
        if (t->opt.allow_loopback_http) {
            char* url = nullptr;
            curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
            if (!url || !allowed_url(url, t->opt)) {
                t->refused = "plain http is allowed to 127.0.0.1 only";
                // Any return value other than `len` makes libcurl abort the transfer.
                return 0;
            }
        }
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // Interim and redirect heads end in an empty line too; the status test keeps them from
        // on_head, so a handler may open its target there.
        if (status >= 200 && status < 300) {
            t->in_body = true;
            Head head;
            head.status = status;
            if (t->have_length) head.content_length = parse_content_length(t->content_length);
            try {
                if (t->h.on_head) t->h.on_head(head);
            } catch (...) {
                t->thrown = std::current_exception();
                return 0;
            }
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        // Header names ignore case. The size test comes first so that strncasecmp cannot read past
        // the name.
        if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            t->content_length = std::string(v);
            t->have_length = true;
        }
    }
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->last_byte = Clock::now();
    try {
        // Polling first means a cancelled transfer does not hand over the piece that has just
        // arrived.
        if (t->h.poll) t->h.poll();
        if (t->h.on_data) t->h.on_data(std::string_view(data, len));
    } catch (...) {
        t->thrown = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// libcurl calls this during idle waits as well, which lets a silent connection notice a cancel or
// the stall limit. A nonzero return aborts the transfer.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    try {
        if (t->h.poll) t->h.poll();
    } catch (...) {
        t->thrown = std::current_exception();
        return 1;
    }
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->last_byte);
    if (idle > t->opt.stall_limit) {
        t->refused = "no data received for " + std::to_string(t->opt.stall_limit.count()) + " ms";
        return 1;
    }
    return 0;
}

// Returns the first variable that is set and not empty, so an empty ALL_PROXY falls through to the
// next name.
const char* first_env(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const char* v = std::getenv(n); v && *v) return v;
    return nullptr;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n cannot wrap. With n = 1844674407370955161, the digit 5
        // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<Failure> fetch(const std::string& url, const Handlers& handlers, const AgentOptions& opt) {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)inited;
    if (!allowed_url(url.c_str(), opt)) return Failure{false, "only https addresses are allowed: " + url};

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Failure{false, "the HTTP client cannot be created"};
    Transfer t(handlers, opt);
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    const char* protocols = opt.allow_loopback_http ? "http,https" : "https";

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tarnik-Updater/1.1.0");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, opt.max_redirects);
    // Turns a status of 400 or above into a failed result, so an error page is not delivered as
    // body data.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for timeouts, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (!opt.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file.c_str());
        // Clears the default CA directory; otherwise its certificates would be accepted besides
        // those in ca_file.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // One proxy serves both schemes, the first name in this list winning. The empty string in the
    // other branch turns proxies off and stops libcurl's own look at the environment.
    if (const char* proxy = first_env({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}))
        curl_easy_setopt(c, CURLOPT_PROXY, proxy);
    else
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (const char* no = first_env({"NO_PROXY", "no_proxy"})) curl_easy_setopt(c, CURLOPT_NOPROXY, no);

    CURLcode rc = curl_easy_perform(c);
    // Comes before the result code, which would only say that a callback aborted and hide the
    // handler's own error.
    if (t.thrown) std::rethrow_exception(t.thrown);
    if (rc == CURLE_OK) return std::nullopt;
    Failure f;
    f.in_body = t.in_body;
    // Our own reason comes first, then the detailed message, then the generic text for the code
    // when libcurl left the buffer empty.
    f.text = t.refused ? *t.refused : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    return f;
}

}  // namespace th::update
