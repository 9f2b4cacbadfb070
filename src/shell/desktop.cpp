/*
 * Puts the application on a GTK desktop: a main window and a tray popup that each hold a WebKit
 * view, a status icon, and file dialogs. open_display has to succeed first; Desktop::create then
 * wires the executor to the main loop, start builds the web context, transport, main window and
 * icon, and run blocks until request_exit. Windows are kept in a map by label, which the page's
 * window calls, the tray and the signal handlers all look up. A window's destroy handler takes it
 * out of the map again, and the end of the main window ends the loop. All of this state belongs to
 * the GTK main thread and has no lock.
 */
#include "shell/desktop.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/router.hpp"
#include "core/error.hpp"
#include "core/product.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "shell/gtk_util.hpp"
#include "shell/opener.hpp"
#include "shell/tray.hpp"
#include "shell/webkit_transport.hpp"
#include "shell/window_fit.hpp"

namespace th::shell {

namespace {

// The labels are looked up in a map keyed by std::string and compared with std::string, so they
// match by content and not by pointer.
constexpr const char* kMain = product::kMainWindow.data();
constexpr const char* kTray = product::kTrayWindow.data();
const std::string kTitle(product::kName);
// The page's process, with 500 projects listed, holds some 70-200 MB: its script engine lets the heap
// grow by some 100 MB of garbage between collections. Past a third of the budget it drops caches, past
// half it also collects its garbage and hands the emptied heap back. Each check reads the process's
// memory maps, which at rest costs more CPU the more often it runs (every 10 s was too often).
constexpr guint kPageMemoryBudgetMb = 250;
constexpr double kPageMemoryCheckSeconds = 20;

// The entry owns neither pointer: GTK keeps the toplevel until it is destroyed, and the window
// holds the view as its child.
struct Window {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // The last real button press on the page, which a title-bar drag starts from.
    guint press_button = 0;
    // Root-window coordinates, as gtk_window_begin_move_drag expects them, not positions within
    // the page.
    double press_x = 0, press_y = 0;
    guint32 press_time = 0;
};

// Gives back a reference that the caller owns, or null when the asset is missing or does not
// decode. Null is no error: the windows then go without an icon and the tray takes a themed one.
GdkPixbuf* load_icon(bridge::Router& router) {
    auto a = router.asset("/logo.svg");
    if (a.status != 200) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, 64, 64);
    GdkPixbuf* pb = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(a.body.data()), a.body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The pixbuf belongs to the loader, which is released below, so it needs a reference of
        // its own to outlive it.
        pb = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pb) g_object_ref(pb);
    } else {
        // A loader has to be closed before its last reference goes, also when the data was bad.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pb;
}

// The primary monitor's work area (the first monitor when none is marked primary); empty when
// there is no monitor at all.
Rect primary_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkMonitor* mon = gdk_display_get_primary_monitor(display);
    if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return {};
    GdkRectangle wa{};
    gdk_monitor_get_workarea(mon, &wa);
    return {wa.x, wa.y, wa.width, wa.height};
}

// Serves the window calls of the page and the calls of the tray from one object. GTK may be used
// from the main thread alone, so other threads reach it through post_to_main.
class DesktopImpl final : public Desktop {
public:
    DesktopImpl(AppState& st, bool trace) : st_(st), trace_(trace) {}

    void start(bridge::Router& router) override;
    int run() override;
    // The code is stored before the loop is told to quit, because run returns it as soon as the
    // loop ends. gtk_main_quit may be called only while a loop runs, hence the level check.
    void request_exit(int code) {
        exit_code_ = code;
        if (gtk_main_level() > 0) gtk_main_quit();
    }
    void trace(const std::string& line) override {
        if (!trace_) return;
        std::fprintf(stdout, "test-hook: %s\n", line.c_str());
        // Standard output is fully buffered when it is a pipe; the flush lets a reader see each
        // line as it happens.
        std::fflush(stdout);
    }
    AppState& state() { return st_; }

    // WindowHost
    void minimize(const std::string& label) override { gtk_window_iconify(win(label).window); }
    void toggle_maximize(const std::string& label) override {
        GtkWindow* w = win(label).window;
        gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    }
    bool is_maximized(const std::string& label) override { return gtk_window_is_maximized(win(label).window); }
    // Goes through the window's delete-event as a click on a close button would, so for the main
    // window on_main_delete still decides between hiding and ending.
    void close(const std::string& label) override { gtk_window_close(win(label).window); }
    void hide(const std::string& label) override { gtk_widget_hide(GTK_WIDGET(win(label).window)); }
    void start_dragging(const std::string& label) override {
        Window& w = win(label);
        // Zero means that no press has reached this window's view yet, so there is nothing a drag
        // could start from.
        if (!w.press_button) throw error_msg("no mouse button is pressed");
        // The window manager carries on the move from the press itself, so it gets the button,
        // position and time recorded by on_view_press, not the current ones.
        gtk_window_begin_move_drag(w.window, static_cast<gint>(w.press_button), static_cast<gint>(w.press_x),
                                   static_cast<gint>(w.press_y), w.press_time);
    }
    void open_dialog(const std::string& label, const bridge::DialogRequest& req, std::function<void(Json)> done) override;
    void open_url(const std::string& url) override {
        if (!shell::open_url(url)) throw AppError::io("could not start xdg-open");
    }

    // ShellHost
    void show_main_window() override {
        // Looked up without win, since a tray click may come when the main window is gone, and
        // that is no error here.
        auto it = wins_.find(kMain);
        if (it == wins_.end()) return;
        // All three calls are needed: the window may be minimized, hidden, or merely behind
        // others.
        gtk_window_deiconify(it->second.window);
        gtk_widget_show(GTK_WIDGET(it->second.window));
        gtk_window_present(it->second.window);
    }
    void hide_tray_popup() override {
        if (auto it = wins_.find(kTray); it != wins_.end()) gtk_widget_hide(GTK_WIDGET(it->second.window));
    }
    // The popup window is made on its first use (a second page costs as much memory as the first);
    // until then, and once made, the tray has it. Only when making it failed does the native menu
    // stand in.
    bool has_tray_popup() override { return !popup_failed_; }
    bool set_native_menu(const std::vector<TrayMenuEntry>& entries) override;

private:
    // The reference holds until the window's destroy handler erases the entry. Other windows
    // coming or going do not move it, since std::map keeps its nodes in place.
    Window& win(const std::string& label) {
        auto it = wins_.find(label);
        if (it == wins_.end()) throw error_msg("window " + label + " not found");
        return it->second;
    }
    Window& make_window(const std::string& label, const std::string& page, WebKitWebView* related = nullptr);
    void create_main();
    void create_popup();
    void create_tray_icon();
    GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries);
    void on_icon_release(GdkEventButton* ev);
    void show_tray_popup(double lx, double ly);

    static gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_view_press(GtkWidget*, GdkEventButton* ev, gpointer w);

    AppState& st_;
    bool trace_;
    int exit_code_ = 0;

    // Empty until start has built it; make_window and the destroy handler use it unchecked, so no
    // window may be made before.
    std::unique_ptr<WebkitTransport> transport;

private:
    std::map<std::string, Window> wins_;
    // Null until create_tray_icon; set_native_menu does nothing while it is.
    GObject* icon_ = nullptr;  // GtkStatusIcon
    // Holds a reference of its own, taken in build_menu and given back when set_native_menu
    // replaces the menu.
    GtkWidget* native_menu_ = nullptr;
    GdkPixbuf* app_icon_ = nullptr;
    // Once set it stays set: every later right click gets the native menu, and the popup is not
    // tried again.
    bool popup_failed_ = false;
};

Window& DesktopImpl::make_window(const std::string& label, const std::string& page, WebKitWebView* related) {
    // The entry exists before the view does, so a throw from create_view leaves it in the map;
    // show_tray_popup removes it for the popup.
    Window& w = wins_[label];
    w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.view = transport->create_view(label, page, related);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    if (app_icon_) gtk_window_set_icon(w.window, app_icon_);
    // The handler keeps the address of the map entry, which stays the same as long as the entry is
    // there.
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_view_press), &w);
    // The label is copied because the handler still needs it after the map entry is erased.
    struct Ctx {
        DesktopImpl* d;
        std::string label;
    };
    g_signal_connect_data(
        w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
            auto* c = static_cast<Ctx*>(p);
            // The transport lets go of the view before the entry disappears. Nothing may touch the
            // Window after the erase.
            c->d->transport->forget_view(c->label);
            c->d->wins_.erase(c->label);
            c->d->trace("window " + c->label + " destroyed");
            // Closing the main window for good (close_to_tray = "false") ends the application.
            if (c->label == kMain) c->d->request_exit(0);
        }),
        new Ctx{this, label}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
    return w;
}

gboolean DesktopImpl::on_view_press(GtkWidget*, GdkEventButton* ev, gpointer p) {
    auto* w = static_cast<Window*>(p);
    // GTK also sends double and triple press events to this handler; they are passed over, so the
    // stored values are always those of a plain press.
    if (ev->type == GDK_BUTTON_PRESS) {
        w->press_button = ev->button;
        w->press_x = ev->x_root;
        w->press_y = ev->y_root;
        w->press_time = ev->time;
    }
    // FALSE passes the event on, so the page still gets its click.
    return FALSE;
}

// Size, limits, position and colours are all set before the window is shown, so it does not appear
// in one place and then jump.
void DesktopImpl::create_main() {
    Window& w = make_window(kMain, "index.html");
    gtk_window_set_title(w.window, kTitle.c_str());
    const MainWindowFit fit = fit_main_window(primary_work_area());
    gtk_window_set_default_size(w.window, fit.frame.w, fit.frame.h);
    GdkGeometry g{};
    g.min_width = fit.min_w;
    g.min_height = fit.min_h;
    gtk_window_set_geometry_hints(w.window, nullptr, &g, GDK_HINT_MIN_SIZE);
    gtk_window_move(w.window, fit.frame.x, fit.frame.y);
    // Without the window manager's frame there are no title bar or buttons, so moving, minimizing
    // and closing come from the page through the methods above.
    gtk_window_set_decorated(w.window, FALSE);
    gtk_widget_set_name(GTK_WIDGET(w.window), "thb-main");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#thb-main { background-color: #0B0D17; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The same colour as the style sheet's #0B0D17: hex 0B, 0D and 17 are 11, 13 and 23. The
    // window and the still empty view then look alike until the page paints; change both together.
    GdkRGBA bg{11 / 255.0, 13 / 255.0, 23 / 255.0, 1.0};
    webkit_web_view_set_background_color(w.view, &bg);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_main_delete), this);
    gtk_widget_show_all(GTK_WIDGET(w.window));
    gtk_window_present(w.window);
}

// FALSE lets GTK destroy the window, whose destroy handler ends the application with code 0. TRUE
// stops the close, and the window stays in the map, hidden, for show_main_window.
gboolean DesktopImpl::on_main_delete(GtkWidget* widget, GdkEvent*, gpointer p) {
    auto* d = static_cast<DesktopImpl*>(p);
    bool close = false;
    try {
        auto db = d->st_.db.lock();
        // Closing for good needs the stored text "false" exactly. A missing setting, another value
        // or a failed read leaves the flag unset, and the window is hidden.
        close = get_setting(*db, "close_to_tray") == std::optional<std::string>("false");
    } catch (...) {
    }
    if (close) {
        d->trace("window main closing");
        return FALSE;
    }
    gtk_widget_hide(widget);
    d->trace("window main hidden");
    return TRUE;
}

void DesktopImpl::create_popup() {
    // In the main page's web process: a second process would about double the memory at rest.
    auto main = wins_.find(kMain);
    // Without a main window there is no view to share a process with, and the popup's view gets a
    // null relation.
    Window& w = make_window(kTray, "index.html?view=tray", main == wins_.end() ? nullptr : main->second.view);
    gtk_window_set_title(w.window, (kTitle + " menu").c_str());
    gtk_window_set_default_size(w.window, 312, 500);
    gtk_window_set_decorated(w.window, FALSE);
    gtk_window_set_resizable(w.window, FALSE);
    gtk_window_set_keep_above(w.window, TRUE);
    gtk_window_set_skip_taskbar_hint(w.window, TRUE);
    gtk_window_set_skip_pager_hint(w.window, TRUE);
    gtk_window_set_type_hint(w.window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // A see-through window needs a visual with an alpha channel, and it has to be chosen before
    // the window is realized at the end of this method.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w.window))))
        gtk_widget_set_visual(GTK_WIDGET(w.window), rgba);
    // Keeps GTK from painting its own background behind the view, which would cover the
    // transparency.
    gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
    // A click elsewhere takes the focus away and so dismisses the popup like a menu. It is hidden,
    // not destroyed, and the next right click uses the same page.
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         static_cast<DesktopImpl*>(p)->hide_tray_popup();
                         return FALSE;
                     }),
                     this);
    // Realised but not shown: the tray shows it next to the pointer.
    gtk_widget_show(GTK_WIDGET(w.view));
    gtk_widget_realize(GTK_WIDGET(w.window));
}

GtkWidget* DesktopImpl::build_menu(const std::vector<TrayMenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& e : entries) {
        // An entry with an empty id is a separator; it gets no handler.
        GtkWidget* item = e.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
        if (!e.id.empty()) {
            struct Ctx {
                DesktopImpl* d;
                std::string id;
            };
            // Each item carries its own copy of the id, because the entries belong to the caller
            // and the menu outlives the call. The closure deletes the copy when the item goes.
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                    auto* c = static_cast<Ctx*>(p);
                    tray_menu_router(c->d->state(), c->d, c->id);
                }),
                new Ctx{this, e.id}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // A new menu has a floating reference; sinking it makes the caller the owner.
    g_object_ref_sink(menu);
    return menu;
}

bool DesktopImpl::set_native_menu(const std::vector<TrayMenuEntry>& entries) {
    // Without an icon there is nothing to open the menu from; false tells the caller that it was
    // not taken.
    if (!icon_) return false;
    GtkWidget* menu = build_menu(entries);
    // Destroying takes the old menu apart, and the unref gives back the reference from build_menu.
    if (native_menu_) {
        gtk_widget_destroy(native_menu_);
        g_object_unref(native_menu_);
    }
    native_menu_ = menu;
    return true;
}

// GtkStatusIcon is deprecated in GTK 3; the pair of macros silences the compiler's warnings for
// this method alone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void DesktopImpl::create_tray_icon() {
    GtkStatusIcon* icon = app_icon_ ? gtk_status_icon_new_from_pixbuf(app_icon_)
                                    : gtk_status_icon_new_from_icon_name("folder");
    if (!icon) throw error_msg("could not create the tray icon");
    gtk_status_icon_set_tooltip_text(icon, kTitle.c_str());
    gtk_status_icon_set_title(icon, kTitle.c_str());
    // Set before the menu is built, since set_native_menu refuses while this is null.
    icon_ = G_OBJECT(icon);
    if (!has_tray_popup()) set_native_menu(tray_menu_entries(tray_lang(st_)));
    g_signal_connect(icon, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer p) -> gboolean {
                         static_cast<DesktopImpl*>(p)->on_icon_release(ev);
                         return FALSE;
                     }),
                     this);
    // The native menu opens on a right click only, and only when there is no popup window.
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint32, gpointer p) {
                         auto* d = static_cast<DesktopImpl*>(p);
                         if (!d->has_tray_popup() && d->native_menu_)
                             gtk_menu_popup_at_pointer(GTK_MENU(d->native_menu_), nullptr);
                     }),
                     this);
    gtk_status_icon_set_visible(icon, TRUE);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void DesktopImpl::on_icon_release(GdkEventButton* ev) {
    if (ev->type != GDK_BUTTON_RELEASE) return;
    // The left button toggles the main window: hidden or minimized it is brought back, otherwise
    // it is hidden.
    if (ev->button == 1) {
        hide_tray_popup();
        auto it = wins_.find(kMain);
        if (it == wins_.end()) return;
        GtkWidget* w = GTK_WIDGET(it->second.window);
        if (!gtk_widget_get_visible(w)) return show_main_window();
        // GTK still counts a minimized window as visible, so its state is asked of the GDK window.
        // Without this, a click would hide a minimized window instead of restoring it.
        GdkWindow* gw = gtk_widget_get_window(w);
        if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) return show_main_window();
        gtk_widget_hide(w);
    } else if (ev->button == 3 && has_tray_popup()) {
        show_tray_popup(ev->x_root, ev->y_root);
    }
}

void DesktopImpl::show_tray_popup(double lx, double ly) {
    auto it = wins_.find(kTray);
    if (it == wins_.end()) {
        try {
            create_popup();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "custom tray menu unavailable, using the native menu: %s\n", e.what());
            // The failed attempt may have left an entry without a finished window, which
            // hide_tray_popup would find on the next left click.
            wins_.erase(kTray);
            popup_failed_ = true;
            // The native menu was not built while the popup was thought to work, so it is made now
            // and opened for this same click.
            set_native_menu(tray_menu_entries(tray_lang(st_)));
            if (native_menu_) gtk_menu_popup_at_pointer(GTK_MENU(native_menu_), nullptr);
            return;
        }
        it = wins_.find(kTray);
    }
    GdkDisplay* display = gdk_display_get_default();
    const int ix = saturate_i32(lx), iy = saturate_i32(ly);
    GdkMonitor* mon = display ? gdk_display_get_monitor_at_point(display, ix, iy) : nullptr;
    if (!mon) return;
    GdkRectangle geo{}, wa{};
    gdk_monitor_get_geometry(mon, &geo);
    // GDK answers with the nearest monitor for a point outside them all, so the point is checked.
    // The far edges are exclusive: on a monitor 1920 wide at x 0, 1919 is inside and 1920 is not.
    if (ix < geo.x || iy < geo.y || ix >= geo.x + geo.width || iy >= geo.y + geo.height) return;
    gdk_monitor_get_workarea(mon, &wa);
    // GTK works in logical pixels; the placement works in physical ones.
    const int s = std::max(1, gdk_monitor_get_scale_factor(mon));
    // With scale 2, a click at 1900,20 goes in as 3800,40, and a placement at x 3000 comes back as
    // 1500 for the move.
    MonitorArea area{double(s), wa.x * s, wa.y * s, wa.width * s, wa.height * s};
    PopupPlacement p = place_tray_popup(lx * s, ly * s, area);
    GtkWindow* w = it->second.window;
    // GTK refuses a width or height of zero, which the division could give.
    gtk_window_resize(w, std::max(1, int(p.width) / s), std::max(1, int(p.height) / s));
    gtk_window_move(w, p.x / s, p.y / s);
    // The popup's page lives on between uses and is not loaded anew, so it is told of each
    // opening.
    emit_tray_menu_show(st_);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present(w);
}

// Returns at once, and the answer comes later through done on the main loop: an array of paths
// when several may be chosen, one path otherwise, null when cancelled. An unknown label throws
// before a dialog is made, and done is then not called.
void DesktopImpl::open_dialog(const std::string& label, const bridge::DialogRequest& req, std::function<void(Json)> done) {
    GtkWindow* parent = win(label).window;
    const GtkFileChooserAction action =
        req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = req.title.value_or(req.directory ? "Select folder" : "Open");
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 req.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(fc, req.multiple);
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (req.default_path && !req.default_path->empty()) {
        std::error_code ec;
        // A folder is opened itself; any other path is taken as a file to preselect. The error
        // code form keeps an unreadable path from throwing.
        if (std::filesystem::is_directory(*req.default_path, ec))
            gtk_file_chooser_set_current_folder(fc, req.default_path->c_str());
        else
            gtk_file_chooser_set_filename(fc, req.default_path->c_str());
    }
    for (const auto& f : req.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // The extension "png" becomes the pattern "*.png", while "*" stays as it is and matches
        // names without a dot too.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);
    }
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    struct Ctx {
        std::function<void(Json)> done;
        bool multiple;
    };
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
            auto* c = static_cast<Ctx*>(p);
            Json result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                Json list = Json::array();
                for (GSList* l = files; l; l = l->next) {
                    list.push_back(static_cast<char*>(l->data));
                    // GTK hands over both the names and the list, so each name is freed here once
                    // it is in the array, and the list after the loop.
                    g_free(l->data);
                }
                g_slist_free(files);
                if (c->multiple)
                    result = list;
                else if (!list.empty())
                    result = list.front();
            }
            // Taking the callback out and clearing it keeps the closure's clean-up from answering
            // a second time. The dialog is destroyed before the call, so the callback does not run
            // with a modal dialog still up.
            auto done = std::move(c->done);
            c->done = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
            if (done) done(std::move(result));
        }),
        new Ctx{std::move(done), req.multiple}, [](gpointer p, GClosure*) {
            auto* c = static_cast<Ctx*>(p);
            if (c->done) c->done(nullptr);  // destroyed without an answer
            delete c;
        },
        GConnectFlags(0));
    gtk_widget_show(dlg);
}

void DesktopImpl::start(bridge::Router& router) {
    // The page's process measures itself against a budget of its own. Against the default, the whole
    // machine's memory, it let go of nothing before it held a third of that: a window left open all
    // day grew with every page switch (caches and freed memory it kept). It is never killed for its
    // size.
    WebKitMemoryPressureSettings* budget = webkit_memory_pressure_settings_new();
    // With 250 MB, the third and the half spoken of at the constant come to about 83 MB and 125
    // MB.
    webkit_memory_pressure_settings_set_memory_limit(budget, kPageMemoryBudgetMb);
    webkit_memory_pressure_settings_set_poll_interval(budget, kPageMemoryCheckSeconds);
    WebKitWebContext* ctx = nullptr;
    if (st_.portable) {
        // In portable mode the web engine's data and cache both go below the application's own
        // data directory instead of the user's default places.
        std::string dir = (st_.data_dir / "webview").string();
        WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                        "base-cache-directory", dir.c_str(), nullptr);
        // Both properties can be set only while the context is constructed, hence g_object_new.
        ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", mgr,
                                              "memory-pressure-settings", budget, nullptr));
        g_object_unref(mgr);
    } else {
        ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", budget, nullptr));
    }
    // The context has its own copy of the settings by now.
    webkit_memory_pressure_settings_free(budget);
    try {
        transport = std::make_unique<WebkitTransport>(router, ctx, trace_);
    } catch (...) {
        // If the transport cannot be made, the reference from g_object_new is given back here
        // before the error goes on.
        g_object_unref(ctx);
        throw;
    }
    g_object_unref(ctx);  // the transport keeps its own reference
    // Comes after the transport but before the windows and the tray icon, which both use the
    // picture.
    app_icon_ = load_icon(router);
    if (app_icon_) gtk_window_set_default_icon(app_icon_);

    create_main();
    create_tray_icon();
}

// Blocks in the main loop until request_exit; the code is 0 unless another was asked for.
int DesktopImpl::run() {
    gtk_main();
    return exit_code_;
}

}  // namespace

bool open_display() {
    // Has to come before GTK is initialized. Placing windows with gtk_window_move and the status
    // icon both rely on X11; Wayland supports neither.
    gdk_set_allowed_backends("x11");
    g_set_prgname("tarnikhub");
    // The checking form reports a missing display as false, where gtk_init would end the process.
    return gtk_init_check(nullptr, nullptr);
}

std::shared_ptr<Desktop> Desktop::create(AppState& st, bool trace) {
    auto desktop = std::make_shared<DesktopImpl>(st, trace);
    st.exec.set_main([](std::function<void()> fn) { post_to_main(std::move(fn)); });
    std::weak_ptr<DesktopImpl> weak = desktop;
    // The executor keeps this callback, so it holds a weak reference and does not prolong the
    // desktop's life. The lock is taken when the posted call runs, since the desktop may have gone
    // in between.
    st.exec.set_exit([weak](int code) {
        post_to_main([weak, code] {
            if (auto d = weak.lock()) d->request_exit(code);
        });
    });
    return desktop;
}

}  // namespace th::shell
