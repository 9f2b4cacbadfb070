#include <epoxy/gl.h>

#include "shell/webkit_transport.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/product.hpp"
#include "core/state.hpp"
#include "platform/memory.hpp"
#include "shell/gtk_util.hpp"
#include "shell/opener.hpp"

namespace th::shell {

// WebKit makes every message value in a script context of its own, shared by all its script values
// in this process, and serialises a reply value as if it lived there: a value made anywhere else
// (another context, another engine) corrupts the engine's memory. WebKit drops that context after
// 10 s without use and makes a new one on the next need, so a value made in a kept message context
// is only right while WebKit cannot have dropped it yet; kFreshReply keeps a margin below those 10 s.
constexpr gint64 kFreshReplyUs = 8 * G_USEC_PER_SEC;

// One reply of the script message handler; answered at most once, always on the main loop, where the
// reply is also released (the last copy of this record may die on a worker thread).
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    GWeakRef ctx;         // the message's context, not kept alive by us
    gint64 received = 0;  // when WebKit last used it for this message (monotonic µs)
    Json id;              // the page's request id (number or string), null when it sent none
    std::string label;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, Json request_id, std::string l)
        : reply(webkit_script_message_reply_ref(r)), received(g_get_monotonic_time()), id(std::move(request_id)),
          label(std::move(l)) {
        g_weak_ref_init(&ctx, c);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        g_weak_ref_clear(&ctx);
        if (!reply) return;
        // Never answered (its responder was dropped): the page hears so, from the main loop.
        post_to_main([r = reply] {
            webkit_script_message_reply_return_error_message(r, "bridge: no answer");
            webkit_script_message_reply_unref(r);
        });
    }
};

namespace {

std::string to_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool same_origin(std::string_view uri) {
    std::string_view origin = WebkitTransport::kOrigin;
    if (!uri.starts_with(origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_http(std::string_view uri) {
    auto lower_starts = [&](std::string_view p) {
        if (uri.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (g_ascii_tolower(uri[i]) != p[i]) return false;
        return true;
    };
    return lower_starts("http://") || lower_starts("https://");
}

struct ViewData {
    WebkitTransport* transport;
    std::string label;
};

void trace_line(bool on, const std::string& line) {
    if (!on) return;
    std::fprintf(stdout, "test-hook: %s\n", line.c_str());
    std::fflush(stdout);
}

// The web view's own menu (Back, Reload, Inspect …) is no part of the app. In a text field, or over
// selected text, only the clipboard entries stay.
bool clipboard_action(WebKitContextMenuAction a) {
    switch (a) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return true;
        default:
            return false;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    const bool text = webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit);
    if (text) {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* i = items; i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            if (webkit_context_menu_item_is_separator(item) ||
                !clipboard_action(webkit_context_menu_item_get_stock_action(item)))
                webkit_context_menu_remove(menu, item);
        }
        g_list_free(items);
    }
    const bool show = text && webkit_context_menu_get_n_items(menu) > 0;
    trace_line(vd->transport->trace(), "context menu " + vd->label + (show ? " clipboard" : " suppressed"));
    return show ? FALSE : TRUE;
}

// The page's resolved theme ("dark" or "light"): the toolkit draws what the page cannot style, such
// as the open list of a drop-down, in the same theme.
void on_theme(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string theme = text ? text : "";
    g_free(text);
    if (theme != "dark" && theme != "light") return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
                 nullptr);
    trace_line(vd->transport->trace(), "theme " + vd->label + " " + theme);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer transport) {
    const bool trace = static_cast<WebkitTransport*>(transport)->trace();
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = raw ? raw : "";
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                      webkit_navigation_action_get_mouse_button(action) == 1;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (same_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") {
            const guint mods = webkit_navigation_action_get_modifiers(action);
            if (!(link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        const guint mods = webkit_navigation_action_get_modifiers(action);
        if (link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) && is_http(uri)) open_url(std::string(uri));
        webkit_policy_decision_ignore(decision);
        trace_line(trace, "navigation refused " + std::string(uri));
        return TRUE;
    }
    // A new window: never inside the app; an http(s) link goes to the system's browser.
    if (link && is_http(uri)) open_url(std::string(uri));
    webkit_policy_decision_ignore(decision);
    trace_line(trace, "new window refused " + std::string(uri));
    return TRUE;
}

// The smoke test's view into a page, installed before the page's own script (trace only): every
// second it reports the running endless animations, the animation frames requested since the last
// report, whether the page is visible and focused, and whether the splash has given way to the
// rendered app.
constexpr const char* kProbe = R"JS((function(){
  if (window.__thbProbe) return; window.__thbProbe = true;
  var frames = 0, raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = function (cb) { frames++; return raf(cb); };
  var shown = false;
  setInterval(function () {
    if (window.__thbQuiet) return;
    // A finite one (a hover's transition) ends by itself; one begun as the window hid stays "running",
    // frozen with the hidden page, until it is shown again, and costs nothing meanwhile.
    var running = document.getAnimations().filter(function (a) {
      return a.playState === 'running' && !!a.effect && a.effect.getComputedTiming().endTime === Infinity;
    });
    var names = running.slice(0, 6).map(function (a) { return a.animationName || a.transitionProperty || 'script'; });
    // Under software rendering the background drifts by timed steps instead of a CSS animation.
    var stepped = document.documentElement.dataset.motion === 'stepped';
    if (stepped) names.unshift('thb-drift');
    var report = {
      running: running.length + (stepped ? 1 : 0),
      names: names,
      frames: frames,
      still: document.documentElement.classList.contains('still'),
      visible: document.visibilityState === 'visible',
      focus: document.hasFocus(),
      t: Math.round(performance.now()),
      painted: !document.getElementById('splash') && !!document.querySelector('.app, .tray-shell, .no-conn')
    };
    frames = 0;
    window.webkit.messageHandlers.thbProbe.postMessage(JSON.stringify(report));
    // Two frames after the app replaced the splash, its first rendering has been painted.
    if (report.painted && !shown) {
      shown = true;
      raf(function () { raf(function () { window.webkit.messageHandlers.thbProbe.postMessage('painted'); }); });
    }
  }, 1000);
})())JS";

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string line = text ? text : "";
    trace_line(true, line == "painted" ? "page " + vd->label + " painted" : "probe " + vd->label + " " + line);
    g_free(text);
}

}  // namespace

WebkitTransport::WebkitTransport(bridge::Router& router, WebKitWebContext* ctx, bool trace)
    : router_(router), ctx_(ctx), trace_(trace) {
    g_object_ref(ctx_);
    webkit_web_context_register_uri_scheme(ctx_, kScheme, &WebkitTransport::on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
}

WebkitTransport::~WebkitTransport() {
    if (rest_check_) g_source_remove(rest_check_);
    for (auto& [label, id] : sinks_) router_.detach(id);
    g_object_unref(ctx_);
}

void WebkitTransport::on_scheme_request(WebKitURISchemeRequest* req, gpointer p) {
    auto* self = static_cast<WebkitTransport*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    bridge::AssetReply a;
    if (uri && same_origin(uri)) a = self->router_.asset(path ? path : "/");

    std::string_view body = a.status == 200 ? a.body : std::string_view("not found");
    std::string_view type = a.status == 200 ? a.content_type : std::string_view("text/plain; charset=utf-8");
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), nullptr);
    std::string bare(type.substr(0, type.find(';')));
    webkit_uri_scheme_response_set_content_type(resp, bare.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->router_.csp().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// A page change asks for lists of hundreds of records, and their replies are built on the pool's
// threads: the memory freed after such a burst stays in the allocator's heaps, which a day of page
// changes grew by megabytes the program no longer used. Once the page has asked nothing for a few
// seconds that memory is handed back. The check runs only while requests come: an idle window never
// wakes for it.
void WebkitTransport::note_request() {
    constexpr guint kRestSeconds = 5;
    last_request_ = g_get_monotonic_time();
    if (rest_check_) return;
    rest_check_ = g_timeout_add_seconds(
        kRestSeconds,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<WebkitTransport*>(p);
            if (g_get_monotonic_time() - self->last_request_ < gint64(kRestSeconds) * G_USEC_PER_SEC)
                return G_SOURCE_CONTINUE;
            self->rest_check_ = 0;
            platform::release_free_memory();
            return G_SOURCE_REMOVE;
        },
        this);
}

void WebkitTransport::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    if (ev != WEBKIT_LOAD_STARTED) return;
    auto* vd = static_cast<ViewData*>(data);
    vd->transport->router_.page_started(vd->label);
}

gboolean WebkitTransport::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
    auto* vd = static_cast<ViewData*>(data);
    WebkitTransport* self = vd->transport;
    const std::string label = vd->label;

    self->note_request();
    Json msg;
    if (char* json = jsc_value_to_json(value, 0)) {
        msg = Json::parse(json, nullptr, false);
        g_free(json);
    }
    Json id = nullptr;
    if (msg.is_object())
        if (auto i = msg.find("id"); i != msg.end() && (i->is_number_integer() || i->is_string())) id = *i;
    if (self->trace_ && !id.is_null()) {
        std::string what;
        for (const char* k : {"cmd", "window", "test"})
            if (auto it = msg.find(k); it != msg.end() && it->is_string()) {
                what = it->get<std::string>();
                break;
            }
        trace_line(true, "request " + label + " " + to_json_text(id) + " " + what);
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), std::move(id), label);
    auto answer = [self, pending](bool ok, const std::string& text) { self->answer(*pending, ok, text); };

    if (!msg.is_object()) {
        answer(false, "bridge: unreadable message");
        return TRUE;
    }
    Json args = Json::object();
    if (auto it = msg.find("args"); it != msg.end() && !it->is_null()) args = *it;

    auto make_done = [self, answer](std::string what) -> Responder {
        return [self, answer, what = std::move(what)](bool ok, Json v) {
            std::string text = ok ? to_json_text(v) : (v.is_string() ? v.get<std::string>() : to_json_text(v));
            post_to_main([self, answer, what, ok, text] {
                trace_line(self->trace_, what + (ok ? " ok" : " error " + text));
                answer(ok, text);
            });
        };
    };

    if (auto c = msg.find("cmd"); c != msg.end() && c->is_string()) {
        std::string name = c->get<std::string>();
        self->router_.invoke(name, std::move(args), make_done("command " + label + " " + name));
    } else if (auto w = msg.find("window"); w != msg.end() && w->is_string()) {
        std::string op = w->get<std::string>();
        // The window is the one whose page sent the message, never one the page names.
        self->router_.window_op(label, op, args, make_done("window " + label + " " + op));
    } else if (auto e = msg.find("events"); e != msg.end() && *e == "open") {
        // The page is ready for events again (a first load or a reload): what still waits on it is
        // told first, as to an event stream that opens, since events sent while it loaded were lost.
        for (auto& ev : self->router_.standing_events(label))
            if (ev.payload) self->queue_event(label, ev.name, *ev.payload, std::move(ev.stands));
        answer(true, "null");
    } else if (auto t = msg.find("test"); self->trace_ && t != msg.end() && t->is_string()) {
        self->test_hook(t->get<std::string>(), args, value, make_done("test " + label + " " + t->get<std::string>()));
    } else {
        answer(false, "bridge: unreadable message");
    }
    return TRUE;
}

void WebkitTransport::answer(PendingReply& p, bool ok, const std::string& text) {
    if (!p.reply) return;
    WebKitScriptMessageReply* reply = std::exchange(p.reply, nullptr);
    auto* ctx = ok && g_get_monotonic_time() - p.received < kFreshReplyUs
                    ? static_cast<JSCContext*>(g_weak_ref_get(&p.ctx))
                    : nullptr;
    // Which way each answer went, so a request the page never saw answered can be followed.
    if (trace_ && !p.id.is_null())
        trace_line(true, "answer " + p.label + " " + to_json_text(p.id) +
                             (!ok ? " as error " : ctx ? " by value " : " by function ") +
                             std::to_string((g_get_monotonic_time() - p.received) / 1000) + " ms");
    if (!ok) {
        // An error is a plain string to WebKit: no script value, so it is safe at any time.
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    } else if (ctx) {
        JSCValue* s = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, s);
        g_object_unref(s);
        g_object_unref(ctx);
    } else if (!p.id.is_null()) {
        // WebKit may have dropped the message's context: the answer goes to the page's reply function
        // instead, and the reply itself is left to WebKit, which resolves it with undefined made in
        // its own current context.
        deliver_late(p.label, p.id, text);
    } else {
        webkit_script_message_reply_return_error_message(reply, "bridge: the answer came too late");
    }
    webkit_script_message_reply_unref(reply);
}

void WebkitTransport::deliver_late(const std::string& label, const Json& id, const std::string& text) {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    call_page(it->second,
              "var a=JSON.parse(d);if(typeof window.__thb_reply!=='function')return false;"
              "window.__thb_reply(a[0],a[1]);return true",
              "[" + to_json_text(id) + "," + to_json_text(text) + "]", {"reply " + label + " " + to_json_text(id)});
}

// The page's engine caches what it compiles by the script's text, so the data never goes into the
// script: a script made of each answer or event (a list of 500 projects, again on each visit of the
// projects page) filled the web process with code and text used once. One fixed function body per
// use, its data passed as an argument, is compiled once.
void WebkitTransport::call_page(WebKitWebView* view, const char* body, const std::string& data,
                                std::vector<std::string> what) {
    // The data is JSON text of ours; a string argument must be valid UTF-8 all the same.
    char* mended = g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr)
                       ? nullptr
                       : g_utf8_make_valid(data.data(), static_cast<gssize>(data.size()));
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "d", g_variant_new_string(mended ? mended : data.c_str()));
    g_free(mended);
    GAsyncReadyCallback traced = nullptr;
    if (trace_)
        traced = +[](GObject* src, GAsyncResult* res, gpointer d) {
            std::unique_ptr<std::vector<std::string>> what(static_cast<std::vector<std::string>*>(d));
            JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            bool delivered = r && jsc_value_is_boolean(r) && jsc_value_to_boolean(r);
            if (r) g_object_unref(r);
            for (const auto& w : *what) trace_line(true, w + (delivered ? " delivered" : " dropped"));
        };
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, traced,
                                                   traced ? new std::vector<std::string>(std::move(what)) : nullptr);
}

// Only with --test-hooks: a command that answers after a delay (an answer that comes after WebKit
// dropped the message's context), and a garbage collection of WebKit's own script objects in this
// process while answers are on their way.
void WebkitTransport::test_hook(const std::string& name, const Json& args, JSCValue* value, Responder done) {
    if (name == "delay") {
        const guint ms = static_cast<guint>(std::clamp<long long>(args.value("ms", 0LL), 0, 120000));
        auto* heap = new Responder(std::move(done));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer p) -> gboolean {
                (*static_cast<Responder*>(p))(true, Json{{"delayed", true}});
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<Responder*>(p); });
    } else if (name == "gc") {
        // WebKitGTK has no call that collects on demand: enough garbage in WebKit's own context of
        // this process makes its collector run (the page does the same in its own process).
        JSCValue* r = jsc_context_evaluate(jsc_value_get_context(value),
                                           "(function(){var a=[];for(var i=0;i<200000;i++)a.push({i:i,s:'x'+i});"
                                           "return a.length})()",
                                           -1);
        if (r) g_object_unref(r);
        done(true, nullptr);
    } else {
        done(false, "no such test hook");
    }
}

namespace {

// True when OpenGL on this display draws on the CPU (a VM, a remote desktop, Xvfb). Compositing the
// page through such a renderer compiles a shader program per effect before the first frame, which
// held the window blank for seconds; drawing the page without compositing is far quicker there.
bool gl_is_software() {
    static const bool software = [] {
        GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_realize(probe);
        bool sw = false;
        GError* err = nullptr;
        GdkGLContext* gl = gtk_widget_get_window(probe) ? gdk_window_create_gl_context(gtk_widget_get_window(probe), &err)
                                                        : nullptr;
        if (gl && gdk_gl_context_realize(gl, &err)) {
            gdk_gl_context_make_current(gl);
            const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            sw = r && (std::strstr(r, "llvmpipe") || std::strstr(r, "softpipe") || std::strstr(r, "Software Rasterizer"));
            gdk_gl_context_clear_current();
        }
        g_clear_error(&err);
        if (gl) g_object_unref(gl);
        gtk_widget_destroy(probe);
        return sw;
    }();
    return software;
}

}  // namespace

WebKitWebView* WebkitTransport::create_view(const std::string& label, const std::string& page,
                                            WebKitWebView* related) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "thb", nullptr);
    g_signal_connect_data(ucm, "script-message-with-reply-received::thb", G_CALLBACK(&WebkitTransport::on_message),
                          new ViewData{this, label},
                          [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(ucm, "thbTheme");
    g_signal_connect_data(ucm, "script-message-received::thbTheme", G_CALLBACK(on_theme), new ViewData{this, label},
                          [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); }, GConnectFlags(0));

    if (trace_) {
        webkit_user_content_manager_register_script_message_handler(ucm, "thbProbe");
        g_signal_connect_data(ucm, "script-message-received::thbProbe", G_CALLBACK(on_probe), new ViewData{this, label},
                              [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); }, GConnectFlags(0));
        WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, probe);
        webkit_user_script_unref(probe);
        // A test's own script for the main page (it drives the page from inside).
        const char* extra = std::getenv("THB_TEST_PAGE_SCRIPT");
        gchar* text = nullptr;
        if (extra && label == product::kMainWindow && g_file_get_contents(extra, &text, nullptr, nullptr)) {
            WebKitUserScript* drive = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, drive);
            webkit_user_script_unref(drive);
        }
        g_free(text);
    }

    auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", ucm, nullptr)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_,
                                                        "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // The popup, which shares the main page's process, keeps the default: its window is see-through.
    const bool software = !related && gl_is_software();
    if (software) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect_data(view, "context-menu", G_CALLBACK(on_context_menu), new ViewData{this, label},
                          [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); }, GConnectFlags(0));
    // A page that starts loading has no listeners yet, whatever the one before it had.
    g_signal_connect_data(view, "load-changed", G_CALLBACK(&WebkitTransport::on_load_changed), new ViewData{this, label},
                          [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); }, GConnectFlags(0));
    if (trace_) {
        g_signal_connect_data(
            view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer d) {
                if (ev != WEBKIT_LOAD_FINISHED) return;
                auto* vd = static_cast<ViewData*>(d);
                trace_line(true, "page " + vd->label + " loaded");
                // Proves the page's policy is in force (no eval), that its script reaches a command and
                // that it cannot navigate away from the app.
                const char* probe =
                    "(function(){var csp='allowed';try{eval('1')}catch(e){csp='blocked'}"
                    "if(window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.thb)"
                    "{window.webkit.messageHandlers.thb.postMessage({cmd:'shell_integration_status',args:{}});"
                    "window.webkit.messageHandlers.thb.postMessage({window:'create_window',args:{}}).catch(function(){})}"
                    "setTimeout(function(){location.href='https://example.invalid/away'},0);"
                    "return csp})()";
                webkit_web_view_evaluate_javascript(
                    v, probe, -1, nullptr, nullptr, nullptr,
                    +[](GObject* src, GAsyncResult* res, gpointer ld) {
                        std::unique_ptr<std::string> label(static_cast<std::string*>(ld));
                        JSCValue* r = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                        std::string csp = "unknown";
                        if (r) {
                            char* t = jsc_value_to_string(r);
                            csp = t ? t : "unknown";
                            g_free(t);
                            g_object_unref(r);
                        }
                        trace_line(true, "page " + *label + " eval " + csp);
                    },
                    new std::string(vd->label));
            }),
            new ViewData{this, label}, [](gpointer d, GClosure*) { delete static_cast<ViewData*>(d); },
            GConnectFlags(0));
    }

    views_[label] = view;
    if (!sinks_.count(label))
        sinks_[label] = router_.attach(label, [this, label](const std::string& name, const Json& payload) {
            queue_event(label, name, payload);
        });
    std::string uri = std::string(kOrigin) + "/" + page;
    // The page then trades its most costly effects for cheaper ones of the same look.
    if (software) uri += std::string(page.find('?') == std::string::npos ? "?" : "&") + "render=software";
    webkit_web_view_load_uri(view, uri.c_str());
    return view;
}

void WebkitTransport::forget_view(const std::string& label) {
    views_.erase(label);
    if (auto it = sinks_.find(label); it != sinks_.end()) {
        router_.detach(it->second);
        sinks_.erase(it);
    }
}

void WebkitTransport::queue_event(const std::string& label, const std::string& name, const Json& payload,
                                  std::function<bool()> stands) {
    std::lock_guard lk(mu_);
    queue_.push_back({label, name, payload, std::move(stands)});
    if (flush_posted_) return;
    flush_posted_ = true;
    // Deferred even on the main thread, so an event never runs page script inside a command.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            static_cast<WebkitTransport*>(p)->flush_events();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebkitTransport::flush_events() {
    std::deque<Pending> batch;
    {
        std::lock_guard lk(mu_);
        batch.swap(queue_);
        flush_posted_ = false;
    }
    // A question answered since it was queued is not shown again.
    std::erase_if(batch, [](const Pending& p) { return p.stands && !p.stands(); });
    // Calls into a page reach it in the order they are made, which keeps the emit order.
    // A run of events for one window goes to it in one script (up to a few hundred), which hands them
    // to the page one by one in emit order, each on its own as before (one that throws is reported and
    // the rest still arrive): a burst, such as a streamed answer's text pieces, costs one call instead
    // of one each.
    constexpr std::size_t kMostPerScript = 256;
    for (std::size_t i = 0; i < batch.size();) {
        std::size_t end = i + 1;
        while (end < batch.size() && end - i < kMostPerScript && batch[end].label == batch[i].label) ++end;
        auto it = views_.find(batch[i].label);
        if (it == views_.end()) {
            i = end;
            continue;
        }
        std::string data = "[";
        for (std::size_t k = i; k < end; ++k) {
            if (k > i) data += ',';
            data += to_json_text(batch[k].name) + "," + to_json_text(batch[k].payload);
        }
        data += "]";
        std::vector<std::string> what;
        if (trace_)
            for (std::size_t k = i; k < end; ++k) what.push_back("event " + batch[k].label + " " + batch[k].name);
        call_page(it->second,
                  "var e=JSON.parse(d);if(typeof window.__thb_event!=='function')return false;"
                  "for(var i=0;i<e.length;i+=2)try{window.__thb_event(e[i],e[i+1])}"
                  "catch(x){setTimeout(function(){throw x},0)}return true",
                  data, std::move(what));
        i = end;
    }
}

}  // namespace th::shell
