#pragma once
// The bridge between the page and the back end, free of any transport. A transport (the WebKit shell
// on the desktop, the HTTP server when headless) hands it four kinds of request:
//
//   asset(path)                 a file of the embedded page, with its content type and the content
//                               security policy to send as a header;
//   invoke(name, args, done)    a command; runs through the dispatcher on the main executor and answers
//                               exactly once, possibly from another thread: done(true, result) or
//                               done(false, error string as a JSON string). An unknown name answers
//                               "Command <name> not found";
//   attach(label, sink)         the event stream of one window ("main" or "tray-menu"): the sink gets
//                               every event that has no target or targets this label, in emit order, on
//                               the emitting thread (so it must only queue, never block);
//   window_op(label, op, args)  one of the few window operations the page may ask for (list below),
//                               carried out by the WindowHost on the main executor; anything else is
//                               refused with "window operation <op> is not allowed".
//
// Window operations (op: arguments -> answer):
//   "minimize"        {}                       -> null
//   "toggle_maximize" {}                       -> null
//   "is_maximized"    {}                       -> boolean
//   "close"           {}                       -> null   (the main window hides to the tray unless
//                                                         "close_to_tray" is "false": the host decides)
//   "hide"            {}                       -> null
//   "start_dragging"  {}                       -> null
//   "dialog_open"     {directory?, multiple?, title?, defaultPath?, filters?: [{name, extensions}]}
//                                              -> null (cancelled), a path, or a list of paths
//   "open_url"        {url}                    -> null   (http:// or https:// only)
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/product.hpp"

namespace th::bridge {

// Window labels are the product's (core/product.hpp).
bool is_window_label(std::string_view label);

enum class Transport { Desktop, Headless };

// The page's content security policy. Headless, the page's own origin is also the command bridge, so
// connect-src adds 'self'. No style nonce: it would cancel 'unsafe-inline'.
std::string content_security_policy(Transport t);

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view path);

struct AssetReply {
    int status = 404;               // 200 or 404
    std::string_view content_type;  // for 200
    std::string_view body;          // embedded bytes, valid for the whole process
};

struct DialogRequest {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    struct Filter {
        std::string name;
        std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
};

// What the transport's windows can do. Every call arrives on the main executor with a label for which
// is_window_label() holds; a failure is thrown as AppError and answered as its text.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    virtual void minimize(const std::string& label) = 0;
    virtual void toggle_maximize(const std::string& label) = 0;
    virtual bool is_maximized(const std::string& label) = 0;
    virtual void close(const std::string& label) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void start_dragging(const std::string& label) = 0;
    // Calls done exactly once with null, a path or a list of paths (may be later, from the main loop).
    virtual void open_dialog(const std::string& label, const DialogRequest& req,
                             std::function<void(Json)> done) = 0;
    // `url` has been checked to be a single-line http(s) address.
    virtual void open_url(const std::string& url) = 0;
};

// The allowed operation names, in the order documented above.
const std::vector<std::string_view>& window_operations();

class Router {
  public:
    using EventSink = std::function<void(const std::string& name, const Json& payload)>;

    Router(Dispatcher& dispatcher, WindowHost& host, Transport transport);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // `path` without query; "/" is "/index.html".
    AssetReply asset(std::string_view path) const;
    const std::string& csp() const { return csp_; }

    void invoke(std::string name, Json args, Responder done);

    // Returns an id for detach. The label must be a window label (else std::invalid_argument).
    int attach(const std::string& label, EventSink sink);
    void detach(int id);
    // Whether a window with this label has its event stream attached now: an event emitted now would
    // reach its page (unless that page goes before it is delivered).
    bool has_listener(std::string_view label);

    // Told whenever a window's page starts anew: it loads, or its event stream is opened (again).
    // Until that page shows that it takes events, what a later launch hands over is better kept for
    // it. Set once, before the transport serves; the transports call page_started, before attaching
    // the new page's stream, so an event the new page may have missed is never sent unnoticed.
    void on_page_start(std::function<void(const std::string& label)> watch);
    void page_started(const std::string& label);

    // What a window's event stream that opens (again) hears first: events that stand for a question
    // still waiting on the page, which a page whose earlier stream was cut may never have received.
    // Set once, before the transport serves; a transport whose streams can be cut asks for them
    // right after attaching the new stream, so one raised in between may come twice, never not at all.
    // One answered meanwhile is not sent: `stands` is asked again right before it is written.
    struct StandingEvent {
        std::string name;
        std::shared_ptr<const Json> payload;
        std::function<bool()> stands;
        bool still() const { return !stands || stands(); }
    };
    void on_stream_open(std::function<std::vector<StandingEvent>(const std::string& label)> standing);
    std::vector<StandingEvent> standing_events(const std::string& label);

    void window_op(const std::string& label, const std::string& op, const Json& args, Responder done);

    Dispatcher& dispatcher() { return dispatcher_; }
    AppState& state() { return dispatcher_.state(); }

  private:
    void fan_out(const std::string& name, const Json& payload, const std::optional<std::string>& target);

    Dispatcher& dispatcher_;
    WindowHost& host_;
    std::string csp_;
    std::map<std::string_view, std::string_view> assets_;
    std::mutex mu_;
    int next_id_ = 1;
    std::map<int, std::pair<std::string, EventSink>> sinks_;
    int bus_id_ = 0;
    std::function<void(const std::string&)> page_watch_;
    std::function<std::vector<StandingEvent>(const std::string&)> standing_;
};

}  // namespace th::bridge
