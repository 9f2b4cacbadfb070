/*
 * Serves a page through whichever transport carries it: assets come straight from a map filled in
 * the constructor, while commands and window operations, except a dialog with typed paths, are
 * posted to the main executor and answered through a Responder. Events run the other way, from the
 * state's event bus through fan_out to the sinks registered by attach. The mutex guards the sink
 * table and its id counter; the page and stream callbacks are read without it, which is why they
 * must be set before serving starts. Posted lambdas keep the Router's this pointer, so it must
 * outlive them.
 */
#include "bridge/router.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "bridge/embedded.hpp"
#include "bridge/typed_path.hpp"
#include "core/error.hpp"
#include "core/state.hpp"

namespace th::bridge {

bool is_window_label(std::string_view label) {
    return label == product::kMainWindow || label == product::kTrayWindow;
}

std::string content_security_policy(Transport t) {
    std::string connect = t == Transport::Headless ? "connect-src ipc: 'self'" : "connect-src ipc:";
    return "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; script-src 'self'; " +
           connect;
}

std::string_view mime_type(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    // Only the part after the last slash is searched for a dot, so a dotted folder name cannot
    // pass for an extension: "/v1.js/readme" gives application/octet-stream, and "/lib/App.JS" is
    // looked up as ".js".
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext;
        for (char c : name.substr(dot)) ext += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (const auto& [e, m] : table)
            if (e == ext) return m;
    }
    return "application/octet-stream";
}

// Serves as the allow list of window_op. A name added here also needs a branch there: without one
// the operation falls through to the closing null answer, as if it had been carried out.
const std::vector<std::string_view>& window_operations() {
    static const std::vector<std::string_view> ops = {
        "minimize", "toggle_maximize", "is_maximized", "close",
        "hide",     "start_dragging",  "dialog_open",  "open_url"};
    return ops;
}

Router::Router(Dispatcher& dispatcher, WindowHost& host, Transport transport)
    : dispatcher_(dispatcher), host_(host), csp_(content_security_policy(transport)) {
    // The assets are in place before the subscription below, since events can arrive from other
    // threads as soon as it exists.
    for (const auto& [path, bytes] : embedded::files()) assets_.emplace(path, bytes);
    bus_id_ = dispatcher_.state().events.subscribe(
        [this](const std::string& name, const Json& payload, const std::optional<std::string>& target) {
            fan_out(name, payload, target);
        });
}

Router::~Router() {
    // The bus holds a lambda with this Router's address, so the subscription must not outlive it.
    dispatcher_.state().events.unsubscribe(bus_id_);
}

// Looks the path up exactly as given, after mapping an empty path or "/" to the index page. A miss
// returns the default reply, status 404 with empty views.
AssetReply Router::asset(std::string_view path) const {
    if (path.empty() || path == "/") path = "/index.html";
    auto it = assets_.find(path);
    if (it == assets_.end()) return {};
    return {200, mime_type(path), it->second};
}

void Router::invoke(std::string name, Json args, Responder done) {
    auto& exec = dispatcher_.state().exec;
    exec.post_main([this, name = std::move(name), args = std::move(args), done = std::move(done)]() mutable {
        // done is passed on without being moved, because it is needed again here when the
        // dispatcher reports an unknown name by returning false.
        if (!dispatcher_.invoke(name, std::move(args), done)) done(false, Json(not_found_text(name)));
    });
}

int Router::attach(const std::string& label, EventSink sink) {
    if (!is_window_label(label)) throw std::invalid_argument("unknown window " + label);
    std::lock_guard lk(mu_);
    // Ids count up from 1 and are not reused, so a late detach with an old id cannot remove a
    // newer stream.
    int id = next_id_++;
    sinks_.emplace(id, std::make_pair(label, std::move(sink)));
    return id;
}

void Router::detach(int id) {
    // fan_out calls the sinks under this same lock, so once detach returns the sink is neither
    // running nor called again. For the same reason a sink must not call attach, detach or
    // has_listener itself: the mutex is not recursive and the thread would block on itself.
    std::lock_guard lk(mu_);
    sinks_.erase(id);
}

bool Router::has_listener(std::string_view label) {
    std::lock_guard lk(mu_);
    for (const auto& [id, entry] : sinks_)
        if (entry.first == label) return true;
    return false;
}

void Router::on_page_start(std::function<void(const std::string& label)> watch) {
    page_watch_ = std::move(watch);
}

void Router::page_started(const std::string& label) {
    if (page_watch_) page_watch_(label);
}

void Router::on_stream_open(std::function<std::vector<StandingEvent>(const std::string& label)> standing) {
    standing_ = std::move(standing);
}

std::vector<Router::StandingEvent> Router::standing_events(const std::string& label) {
    if (!standing_) return {};
    // A failing callback counts as having nothing to repeat, so the new stream still opens.
    try {
        return standing_(label);
    } catch (...) {
        return {};
    }
}

void Router::fan_out(const std::string& name, const Json& payload, const std::optional<std::string>& target) {
    // One lock around the whole fan-out keeps every window's stream in the same emit order.
    std::lock_guard lk(mu_);
    for (auto& [id, entry] : sinks_) {
        if (target && *target != entry.first) continue;
        // An exception from one sink is dropped here, so that the remaining windows still get the
        // event and the emitter does not see the failure.
        try {
            entry.second(name, payload);
        } catch (...) {
        }
    }
}

namespace {

bool is_http_url(std::string_view url) {
    auto lower_starts = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (!lower_starts("http://") && !lower_starts("https://")) return false;
    // Read as unsigned char, so bytes of 0x80 and above (UTF-8 text) do not turn negative and fall
    // under the 0x20 limit meant for control characters.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || c == ' ') return false;
    return true;
}

// Shared by the host's picker and the typed-path answer. Missing or null keys keep their defaults,
// so empty arguments ask for one file without filters; a flag or text of the wrong type throws
// InvalidArgs.
DialogRequest read_dialog(const Args& a) {
    DialogRequest r;
    r.directory = a.opt_bool("directory").value_or(false);
    r.multiple = a.opt_bool("multiple").value_or(false);
    r.title = a.opt_str("title");
    r.default_path = a.opt_str("defaultPath");
    if (a.has("filters")) {
        r.filters = a.record<std::vector<DialogRequest::Filter>>("filters", [](const Json& j) {
            if (!j.is_array()) throw std::invalid_argument(invalid_type_reason(j, "a sequence"));
            std::vector<DialogRequest::Filter> out;
            for (const auto& f : j) {
                DialogRequest::Filter x;
                x.name = f.at("name").get<std::string>();
                x.extensions = f.at("extensions").get<std::vector<std::string>>();
                out.push_back(std::move(x));
            }
            return out;
        });
    }
    return r;
}

}  // namespace

// The operation name is checked before the label, and both refusals are answered at once on the
// calling thread. Everything after that is answered from an executor.
void Router::window_op(const std::string& label, const std::string& op, const Json& args, Responder done) {
    auto refuse = [&](std::string text) { done(false, Json(std::move(text))); };
    bool allowed = false;
    for (auto name : window_operations()) allowed = allowed || name == op;
    if (!allowed) return refuse(fmt::format("window operation {} is not allowed", op));
    if (!is_window_label(label)) return refuse(fmt::format("unknown window {}", label));

    // The page's own dialog (in a browser, where the system's picker cannot open) hands over the
    // typed paths: they are checked as the picker would let them be chosen, off the main loop (a
    // path on a slow disk or network may take its time), and answered as the picker answers.
    if (op == "dialog_open" && args.is_object() && args.contains("typed")) {
        // The key's mere presence leads here, even with a null value, which str_list then refuses
        // as "invalid type: null, expected a sequence". The lambda captures copies of args and
        // done and does not touch the Router.
        auto& exec = dispatcher_.state().exec;
        exec.spawn([args, done] {
            try {
                Args a("window dialog_open", args);
                DialogRequest req = read_dialog(a);
                auto typed = a.str_list("typed");
                if (typed.empty() || (!req.multiple && typed.size() != 1))
                    return done(false, Json("one path is needed, or several where several may be chosen"));
                // The first path that fails throws, so the answer is either the whole list or one
                // error.
                for (const auto& path : typed) check_typed_path(path, req.directory);
                // The shape follows the request and not the count: one path with multiple set is
                // answered as a list of one, without it as a bare string.
                done(true, req.multiple ? Json(typed) : Json(typed.front()));
            } catch (const InvalidArgs& e) {
                done(false, Json(e.text));
            } catch (...) {
                done(false, serialize_app_error(current_exception_as_app_error()));
            }
        });
        return;
    }

    // label, op and args are captured by value because the caller's references may be gone by the
    // time the main executor runs this.
    dispatcher_.state().exec.post_main([this, label, op, args, done]() {
        try {
            Args a("window " + op, args);
            if (op == "minimize") {
                host_.minimize(label);
            } else if (op == "toggle_maximize") {
                host_.toggle_maximize(label);
            } else if (op == "is_maximized") {
                return done(true, Json(host_.is_maximized(label)));
            } else if (op == "close") {
                host_.close(label);
            } else if (op == "hide") {
                host_.hide(label);
            } else if (op == "start_dragging") {
                host_.start_dragging(label);
            } else if (op == "dialog_open") {
                DialogRequest req = read_dialog(a);
                // Returns without reaching the null answer below: the host calls done later, and a
                // second answer would break the exactly-once rule.
                return host_.open_dialog(label, req, [done](Json v) { done(true, std::move(v)); });
            } else if (op == "open_url") {
                std::string url = a.str("url");
                if (!is_http_url(url))
                    return done(false, Json("only http and https addresses can be opened"));
                host_.open_url(url);
            }
            // Reached by the operations that have no result of their own; the page gets null once
            // the host call has returned without throwing.
            done(true, nullptr);
        } catch (const InvalidArgs& e) {
            done(false, Json(e.text));
        } catch (...) {
            done(false, serialize_app_error(current_exception_as_app_error()));
        }
    });
}

}  // namespace th::bridge
