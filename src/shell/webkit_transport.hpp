#pragma once
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/router.hpp"

namespace th::shell {

struct PendingReply;

// The desktop transport of the router: the page comes from the custom scheme "thb" (origin
// thb://app) with the content security policy as a response header; the page's commands and window
// operations arrive through the script message handler "thb" and are answered through its reply;
// events are evaluated into the target windows in emit order. No network port is involved.
class WebkitTransport {
public:
    static constexpr const char* kScheme = "thb";
    static constexpr const char* kOrigin = "thb://app";

    // Registers the scheme on `ctx` (secure and CORS-enabled). `trace` prints a line per command, window
    // operation and delivered event on stdout, for the desktop smoke test.
    WebkitTransport(bridge::Router& router, WebKitWebContext* ctx, bool trace);
    ~WebkitTransport();
    WebkitTransport(const WebkitTransport&) = delete;
    WebkitTransport& operator=(const WebkitTransport&) = delete;

    // A web view of window `label` wired to the router, loading `page` (such as "index.html?view=tray").
    // Navigation away from the app's origin, new windows and file drops are refused; an http(s) link
    // opened in a new window (or with Ctrl/Shift) goes to the system's handler.
    // `related`: a view whose web process the new one shares (none: a process of its own).
    WebKitWebView* create_view(const std::string& label, const std::string& page, WebKitWebView* related = nullptr);
    // Forgets a view that is being destroyed.
    void forget_view(const std::string& label);

    bool trace() const { return trace_; }

private:
    struct Pending {
        std::string label, name;
        Json payload;
        std::function<bool()> stands;  // none: always sent
    };
    static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data);
    static gboolean on_message(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    void answer(PendingReply& p, bool ok, const std::string& text);
    void deliver_late(const std::string& label, const Json& id, const std::string& text);
    // Calls the fixed function `body` in `view` with one string argument `data`; with tracing on, prints
    // whether it ran (each `what` + " delivered").
    void call_page(WebKitWebView* view, const char* body, const std::string& data, std::vector<std::string> what);
    void test_hook(const std::string& name, const Json& args, JSCValue* value, Responder done);
    void queue_event(const std::string& label, const std::string& name, const Json& payload,
                     std::function<bool()> stands = {});
    void flush_events();
    void note_request();

    bridge::Router& router_;
    WebKitWebContext* ctx_;
    bool trace_;
    std::map<std::string, WebKitWebView*> views_;
    std::map<std::string, int> sinks_;
    std::mutex mu_;
    std::deque<Pending> queue_;
    bool flush_posted_ = false;
    gint64 last_request_ = 0;
    guint rest_check_ = 0;
};

}  // namespace th::shell
