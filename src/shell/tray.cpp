/*
 * Builds the tray menu's entries, works out where the popup opens and carries out the chosen
 * action ids. The router matches each non-empty id in the entry list, so the two must change
 * together. It acts on windows through the host it is given and sends the rest out as events,
 * which go out even without a host.
 */
#include "shell/tray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/product.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"

namespace th::shell {

namespace {
constexpr double kPopupWidth = 312, kPopupHeight = 500, kPopupOverlap = 24;

int32_t round_i32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // halves away from zero
    // The range is checked before the cast, since converting a double that does not fit the
    // integer type is undefined.
    if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(r);
}

uint32_t round_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    double r = std::round(v);
    if (r >= std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}
}  // namespace

void ShellHostSlot::set(std::shared_ptr<ShellHost> host) {
    std::lock_guard lk(mu_);
    host_ = std::move(host);
}

// Returns a copy made under the lock, so the host stays alive for the caller even if set()
// replaces it meanwhile.
std::shared_ptr<ShellHost> ShellHostSlot::get() const {
    std::lock_guard lk(mu_);
    return host_;
}

std::string tray_lang(AppState& st) {
    try {
        auto db = st.db.lock();
        if (auto v = get_setting(*db, "ui.lang")) return *v;
    } catch (...) {
    }
    return "fa";
}

std::vector<TrayMenuEntry> tray_menu_entries(std::string_view lang) {
    const bool en = lang == "en";
    return {
        {"show", en ? "Show TarnikHub" : "نمایش برنامه"},
        {"", ""},
        {"nav:dashboard", en ? "Dashboard" : "داشبورد"},
        {"nav:projects", en ? "Projects" : "پروژه\u200cها"},
        {"nav:servers", en ? "Servers" : "سرورها"},
        {"nav:ai", en ? "AI Assistant" : "دستیار هوش مصنوعی"},
        {"", ""},
        {"add-folder", en ? "Add project folder\u2026" : "افزودن پوشه پروژه\u2026"},
        {"nav:settings", en ? "Settings" : "تنظیمات"},
        {"", ""},
        {"quit", en ? "Quit completely" : "خروج کامل"},
    };
}

void emit_tray_menu_show(AppState& st) {
    st.events.emit("tray-menu-show", nullptr, std::string(product::kTrayWindow));
}

// The popup is hidden first for every id, even an unknown one, which then does nothing more.
// Prefixes are cut off the payload: "nav:ai" emits "ai".
void tray_menu_router(AppState& st, ShellHost* host, std::string_view id) {
    if (host) host->hide_tray_popup();
    auto show = [&] {
        if (host) host->show_main_window();
    };
    if (id == "quit") {
        st.exec.request_exit(0);
        return;
    }
    if (id == "show") {
        show();
    } else if (id == "add-folder") {
        show();
        st.events.emit("tray-add-folder", nullptr);
    } else if (id.starts_with("nav:")) {
        show();
        st.events.emit("tray-navigate", std::string(id.substr(4)));
    } else if (id.starts_with("project:")) {
        show();
        st.events.emit("tray-open-project", std::string(id.substr(8)));
    }
}

int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    double t = std::trunc(v);
    if (t <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (t >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(t);
}

PopupPlacement place_tray_popup(double px, double py, const MonitorArea& m) {
    const double s = m.scale;
    const double W = kPopupWidth * s, H = kPopupHeight * s;
    const double wx = m.x, wy = m.y, ww = m.w, wh = m.h;
    // The inner max keeps the upper bound from falling below the lower, which std::clamp requires;
    // a popup wider than the work area sits at its left edge. At scale 1 on a 1920-wide area from
    // 0, px 1900 gives 1612, clamped to 1608.
    const double x = std::clamp(px - W + kPopupOverlap * s, wx, std::max(wx + ww - W, wx));
    // Opens above the click if it fits there, otherwise below: at scale 1 with wy 0, py 1030 gives
    // 530, but py 300 stays 300.
    const double y0 = (py - H >= wy) ? py - H : py;
    const double y = std::clamp(y0, wy, std::max(wy + wh - H, wy));
    return {round_u32(W), round_u32(H), round_i32(x), round_i32(y)};
}

}  // namespace th::shell
