/*
 * Runs blocking HTTP requests over libcurl. A request takes an idle handle pair from the pool,
 * sets every option anew, drives the transfer in a loop and gives the pair back however it ends.
 * Meanwhile the library's callbacks fill the response through one Transfer, which also records
 * whether the caller stopped the transfer or one of its functions threw. The request reads those
 * marks before the library's own result code.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <exception>
#include <mutex>

#include "core/error.hpp"

namespace th {

// Two names count as the same key when neither sorts before the other, so "Content-Type" and
// "content-type" meet in one group of the multimap.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

std::once_flag g_curl_once;
bool g_curl_ok = false;

// The state the callbacks of one request share. An exception thrown by the caller's functions is
// parked in error, since it must not unwind through the C library, and is rethrown once the
// transfer has ended.
struct Transfer {
    const HttpRequest* req = nullptr;
    HttpResponse* resp = nullptr;
    CURL* easy = nullptr;
    bool head_sent = false;
    bool stopped = false;
    std::exception_ptr error;
};

// Called with one header line at a time. Returning anything but the full length would make the
// library fail the transfer, so skipped lines return it too.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // Each response of a redirect chain starts with its status line: keep only the last one's headers.
    if (line.starts_with("HTTP/")) {
        t->resp->headers.clear();
        return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped here.
    if (colon == std::string_view::npos) return size * n;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    // "Content-Type: text/html\r\n" is stored as "Content-Type" and "text/html"; repeated headers
    // each keep their own entry.
    t->resp->headers.emplace(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
    return size * n;
}

void send_head(Transfer* t) {
    if (t->head_sent) return;
    // Set before on_head runs, so an on_head that throws is not called a second time.
    t->head_sent = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->resp->status = status;
    if (t->req->on_head) t->req->on_head(status, t->resp->headers);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        send_head(t);
        std::string_view chunk(data, size * n);
        if (t->req->on_data) {
            if (!t->req->on_data(chunk)) {
                t->stopped = true;
                // Accepting fewer bytes than offered makes the library end the transfer with a
                // write error; stopped tells the request that this was the caller's wish.
                return 0;
            }
        } else {
            t->resp->body.append(chunk);
        }
        return size * n;
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->req->cancelled && t->req->cancelled()) {
            t->stopped = true;
            return 1;
        }
    } catch (...) {
        t->error = std::current_exception();
        return 1;
    }
    return 0;
}

// Runs one transfer to its end, or until the request is cancelled: a cancel is looked at every
// kCancelPoll even while nothing arrives.
constexpr int kCancelPollMs = 50;
// A cancel seen in this loop returns CURLE_OK with t.stopped set, so the caller must look at t and
// not just at the code.
CURLcode run_transfer(CURLM* m, CURL* e, const HttpRequest& req, Transfer& t) {
    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) throw AppError::http(curl_multi_strerror(mc));
    struct Remove {
        CURLM* m;
        CURL* e;
        // Detaches the easy handle on every way out, throws included, before the pair returns to
        // the pool.
        ~Remove() { curl_multi_remove_handle(m, e); }
    } remove{m, e};
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) throw AppError::http(curl_multi_strerror(mc));
        // Zero means the transfer is over, whether it succeeded or failed; its result is read from
        // the message queue below.
        if (running == 0) break;
        if (req.cancelled) {
            try {
                if (req.cancelled()) {
                    t.stopped = true;
                    return rc;
                }
            } catch (...) {
                t.error = std::current_exception();
                return rc;
            }
        }
        // Returns early when the socket has activity. Otherwise it waits at most 50 ms if the
        // request can be cancelled, or 1000 ms if not.
        if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, req.cancelled ? kCancelPollMs : 1000, nullptr);
            mc != CURLM_OK)
            throw AppError::http(curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    return rc;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure the append returns null and leaves the old list as it was, so list changes
        // only after the check and the destructor still frees it.
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) throw AppError::http("out of memory");
        list = next;
    }
};

// The library sets the keep-alive idle time and interval itself but not the number of probes.
int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    int probes = *static_cast<const int*>(user);
    // The result is ignored: a socket that refuses the option still gets used.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    return CURL_SOCKOPT_OK;
}

bool iequals(std::string_view a, std::string_view b) {
    // The views need not end in a null byte, so the lengths are compared first and then bound the
    // comparison.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Idle transfers, each an easy handle driven by a multi handle of its own (which holds its connection
// cache), reused for later requests so connections to the same host are kept; DNS answers and TLS
// sessions are shared by all of them. Driving the transfer ourselves lets a cancel be seen while the
// peer is silent: the library alone asks about it only about once a second then.
struct HttpClient::Pool {
    struct Handle {
        CURL* e = nullptr;
        CURLM* m = nullptr;
    };
    std::mutex mu;
    std::vector<Handle> idle;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by the value the library passes to lock and
    // unlock.
    std::mutex share_mu[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->share_mu[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->share_mu[data].unlock();
    }

    Handle take() {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                Handle h = idle.back();
                idle.pop_back();
                // Clears the options of the last request, which still point at its ended locals.
                // The live connections stay, as the multi handle holds them.
                curl_easy_reset(h.e);
                return h;
            }
        }
        // Made outside the lock, so other requests need not wait. If only one half could be
        // created, it is freed and an empty pair returned, which the request checks for.
        Handle h{curl_easy_init(), curl_multi_init()};
        if (!h.e || !h.m) {
            release(h);
            return {};
        }
        return h;
    }
    void give(Handle h) {
        std::lock_guard lk(mu);
        // The list has no cap; it grows only as far as the number of requests that ran at the same
        // time.
        idle.push_back(h);
    }
    static void release(Handle h) {
        if (h.e) curl_easy_cleanup(h.e);
        if (h.m) curl_multi_cleanup(h.m);
    }
    ~Pool() {
        // The easy handles go first, because the library refuses to free a share that one of them
        // still uses.
        for (Handle h : idle) release(h);
        if (share) curl_share_cleanup(share);
    }
};

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {
    // The library is initialised once per process. The outcome is kept in a global, so after a
    // failure later clients throw as well.
    std::call_once(g_curl_once, [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    if (!g_curl_ok) throw error_msg("http client");
    pool_->share = curl_share_init();
    if (!pool_->share) throw error_msg("http client");
    curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // The lock callbacks get the Pool's address, which stays put because the Pool lives on the
    // heap.
    curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, pool_.get());
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::request(const HttpRequest& req) const {
    Pool::Handle h = pool_->take();
    if (!h.e) throw AppError::http("cannot create a transfer");
    struct Return {
        Pool& pool;
        Pool::Handle h;
        // Runs on a throw as well, so a failed request does not lose its handles.
        ~Return() { pool.give(h); }
    } ret{*pool_, h};
    CURL* e = h.e;

    HttpResponse resp;
    Transfer t;
    t.req = &req;
    t.resp = &resp;
    t.easy = e;
    char errbuf[CURL_ERROR_SIZE] = {0};

    SlistGuard headers;
    bool own_accept = false;
    for (const auto& [k, v] : req.headers) own_accept = own_accept || iequals(k, "accept");
    if (!own_accept) headers.add("Accept: */*");
    // Large bodies must not wait for a "100 Continue" that some servers never send.
    headers.add("Expect:");
    // The library takes "Name:" as an order to drop that header, so an empty value is written as
    // "Name;", which sends the header with nothing after it.
    for (const auto& [k, v] : req.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Limits both the first address and redirect targets to HTTP, so a redirect cannot lead to a
    // scheme such as file.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps the library from using signals for time-outs, which is needed with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(settings_.max_idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(settings_.keepalive_idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(settings_.keepalive_interval.count()));
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_socket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<int*>(&settings_.keepalive_probes));
    curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, long(settings_.family_race.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // The progress callback is called only when progress is switched on like this.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    if (req.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // The explicit size lets the body hold null bytes. The library does not copy the data, so
        // req must outlive the transfer, as it does here.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        // Replaces only the verb: a "PUT" is sent with its body just like a POST.
        if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = run_transfer(h.m, e, req, t);
    // Checked first, since a callback that threw also leaves a failed result code that would hide
    // the real exception.
    if (t.error) std::rethrow_exception(t.error);
    if (rc != CURLE_OK && !t.stopped)
        throw AppError::http(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    resp.aborted = t.stopped;
    // An answer without a body, such as one to HEAD, never reaches on_body, so its status and
    // on_head are handled here.
    if (!t.head_sent && !t.stopped) send_head(&t);
    char* url = nullptr;
    // The text belongs to the handle, so it is copied before the handle goes back to the pool.
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) resp.final_url = url;
    return resp;
}

}  // namespace th
