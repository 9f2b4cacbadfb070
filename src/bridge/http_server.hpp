#pragma once
// The headless transport: the router served over HTTP on 127.0.0.1.
//
// Start: `tarnikhub --serve [--port N] [--data-dir DIR] [--test-hooks] [--add FOLDER]` prints one line
//   TarnikHub listening on http://127.0.0.1:<port>/?token=<token>
// The token is random per process and is never part of a served file: the page takes it from its
// own address once and sends it as `Authorization: Bearer <token>` on every request below.
//
// Every request: the Host header must be 127.0.0.1:<port> or localhost:<port>, and an Origin header,
// when present, http://127.0.0.1:<port> or http://localhost:<port> (403 otherwise). No CORS headers
// are ever sent. Error bodies are JSON strings.
//
//   GET  /, /index.html, /assets/..., any embedded file     no token; 404 when missing; each answer
//                                                            carries Content-Security-Policy
//   POST /ipc/<name>          body: JSON object of arguments (empty body = {})
//                             200 + JSON result | 404 + "Command <name> not found"
//                             | 400 + the command's error string | 401 without the right token
//   POST /window/<op>?window=<label>   body: JSON arguments of the window operation (router.hpp)
//                             200 + JSON answer | 400 + error string
//   GET  /events?window=<label>        label "main" or "tray-menu": a Server-Sent Events stream
//                             (Content-Type text/event-stream), read with fetch() and a body reader
//                             (EventSource cannot send the Authorization header). Framing:
//                               ": connected\n\n"           once, when the stream is subscribed
//                               "event: <name>\n"
//                               "data: <payload as one line of JSON>\n\n"   per event, in emit order
//                               ": ping\n\n"                every 15 s while idle
//                             An event with a target reaches only that window's streams.
//   With --test-hooks only (token required; 404 otherwise):
//   POST /test/dialog-answers body: JSON array; each later dialog_open takes the next answer (null
//                             when the queue is empty) -> {"queued": n}
//   POST /test/window-ops     -> every window operation so far: [{window, op, args}], oldest first
//   POST /test/emit           body: {name, payload, target?} -> raises that event -> null
//   POST /test/events-hold    body: {hold: true|false}; true ends every open event stream as a
//                             reader past its queue cap is ended, and refuses new ones (503) until
//                             false -> {"closed": n}
//
// Without --test-hooks the window operations have no window to act on and answer null; dialog_open
// fails (the page asks for paths in its own dialog instead) and open_url hands the address to xdg-open.
//
// A restart after an update hands the new process the listening socket (so the port is never free
// for another program to take between the two) and the token (so that the open page is let in
// again): descriptors named by the variables below. The token travels on a pipe, never in the
// environment, which stays readable in /proc for the program's whole life.
#include <functional>
#include <memory>
#include <string>

namespace th::bridge {

class Router;
class WindowHost;

// The variables that name the descriptors handed to a restarted program: its listening socket, and a
// pipe holding the token.
inline constexpr const char* kListenFdVariable = "THB_SERVE_LISTEN_FD";
inline constexpr const char* kTokenFdVariable = "THB_SERVE_TOKEN_FD";

// A token as the server makes them: 64 lower-case hexadecimal digits.
bool is_token(const std::string& text);

struct ServeOptions {
    int port = 0;  // 0: any free port
    bool test_hooks = false;
    // How long an event stream stays silent before it is pinged.
    int ping_ms = 15'000;
    std::string token;  // empty, or not a token: a new random one
    // A listening socket handed over by the program this one replaces; used instead of binding
    // when it listens on 127.0.0.1 (and on `port`, unless that is 0), else closed.
    int listen_fd = -1;
    // Called once the port is bound, before the listening line is printed and before any request;
    // `listen_fd` is the listening socket.
    std::function<void(int port, int listen_fd, const std::string& token)> on_listening;
};

class HeadlessServer {
  public:
    explicit HeadlessServer(const ServeOptions& opts);
    ~HeadlessServer();

    // The headless windows; the router is built on them.
    WindowHost& windows();
    // Takes the port (or the handed socket). On failure prints why ("port N is in use") and returns
    // false. Done before the data folder is opened, so that a program that cannot serve touches
    // nothing; serve() does it when it was not done.
    bool bind();
    // Takes over the main executor and the exit of the router's state, prints the listening line and
    // serves until the application is asked to exit; returns the exit code. Tasks may still be
    // running then: the caller ends the process.
    int serve(Router& router);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace th::bridge
