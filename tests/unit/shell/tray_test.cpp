#include "shell/tray.hpp"

#include "app/second_instance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/migrations.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "app/runtime.hpp"

using namespace th;
using namespace th::shell;

namespace {

struct FakeHost : ShellHost {
    std::vector<std::string> log;
    bool popup = true;
    bool fail_menu = false;
    std::vector<TrayMenuEntry> menu;
    void show_main_window() override { log.push_back("show"); }
    void hide_tray_popup() override { log.push_back("hide-popup"); }
    bool has_tray_popup() override { return popup; }
    bool set_native_menu(const std::vector<TrayMenuEntry>& e) override {
        if (fail_menu) throw error_msg("menu broke");
        menu = e;
        log.push_back("menu");
        return true;
    }
};

struct Emitted {
    std::string name;
    Json payload;
    std::optional<std::string> target;
};

struct TrayFixture : ::testing::Test {
    app::Subsystems subs;
    std::shared_ptr<AppState> st;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::vector<Emitted> events;
    std::vector<int> exits;

    void SetUp() override {
        auto conn = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        migrate(*conn, app::migration_steps());
        st = std::make_shared<AppState>(std::move(conn), "/nonexistent", false);
        st->events.subscribe([this](const std::string& n, const Json& p, const std::optional<std::string>& t) {
            events.push_back({n, p, t});
        });
        st->exec.set_exit([this](int code) { exits.push_back(code); });
        subs.shell_host.set(host);
    }
    void set(const char* k, const char* v) {
        auto db = st->db.lock();
        set_setting(*db, k, v);
    }
};

}  // namespace

TEST_F(TrayFixture, RouterTable) {
    struct Case {
        std::string id;
        std::vector<std::string> host_calls;
        std::optional<std::string> event;
        Json payload;
    } cases[] = {
        {"show", {"hide-popup", "show"}, std::nullopt, nullptr},
        {"nav:projects", {"hide-popup", "show"}, "tray-navigate", "projects"},
        {"nav:", {"hide-popup", "show"}, "tray-navigate", ""},
        {"nav:whatever/x", {"hide-popup", "show"}, "tray-navigate", "whatever/x"},
        {"add-folder", {"hide-popup", "show"}, "tray-add-folder", nullptr},
        {"project:abc-1", {"hide-popup", "show"}, "tray-open-project", "abc-1"},
        {"project:", {"hide-popup", "show"}, "tray-open-project", ""},
        {"project", {"hide-popup"}, std::nullopt, nullptr},
        {"Show", {"hide-popup"}, std::nullopt, nullptr},
        {"NAV:projects", {"hide-popup"}, std::nullopt, nullptr},
        {"", {"hide-popup"}, std::nullopt, nullptr},
        {"quit", {"hide-popup"}, std::nullopt, nullptr},
    };
    Dispatcher d(st);
    app::register_all_commands(d.registry(), subs);
    for (const auto& c : cases) {
        host->log.clear();
        events.clear();
        auto [ok, v] = d.call("tray_action", {{"id", c.id}});
        EXPECT_TRUE(ok) << c.id;
        EXPECT_EQ(v, Json(nullptr));
        EXPECT_EQ(host->log, c.host_calls) << c.id;
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.id;
            EXPECT_EQ(events[0].name, *c.event);
            EXPECT_EQ(events[0].payload, c.payload);
            EXPECT_FALSE(events[0].target.has_value());  // every window
        } else {
            EXPECT_TRUE(events.empty()) << c.id;
        }
    }
    EXPECT_EQ(exits, std::vector<int>{0});

    auto [ok, v] = d.call("tray_action", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, "invalid args `id` for command `tray_action`: command tray_action missing required key id");
}

TEST_F(TrayFixture, MenuLabelsFollowLanguage) {
    auto en = tray_menu_entries("en");
    auto fa = tray_menu_entries("fa");
    ASSERT_EQ(en.size(), 11u);
    std::vector<std::string> ids;
    for (auto& e : en) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"show", "", "nav:dashboard", "nav:projects", "nav:servers", "nav:ai", "",
                                             "add-folder", "nav:settings", "", "quit"}));
    EXPECT_EQ(en[0].label, "Show TarnikHub");
    EXPECT_EQ(en[7].label, "Add project folder\u2026");
    EXPECT_EQ(en[10].label, "Quit completely");
    EXPECT_EQ(fa[3].label, "پروژه\u200cها");
    EXPECT_EQ(fa[7].label, "افزودن پوشه پروژه\u2026");
    for (auto lang : {"EN", "en-US", "", "fa"}) EXPECT_EQ(tray_menu_entries(lang)[0].label, "نمایش برنامه") << lang;

    EXPECT_EQ(tray_lang(*st), "fa");  // unset
    set("ui.lang", "en");
    EXPECT_EQ(tray_lang(*st), "en");
    set("ui.lang", "EN");
    EXPECT_EQ(tray_lang(*st), "EN");  // returned as stored
    st->db.lock()->exec("DROP TABLE settings");
    EXPECT_EQ(tray_lang(*st), "fa");  // failed read
}

TEST_F(TrayFixture, RefreshEmitsToPopupOrRebuildsNativeMenu) {
    Dispatcher d(st);
    app::register_all_commands(d.registry(), subs);
    auto r = d.call("tray_refresh", Json::object());
    EXPECT_TRUE(r.first);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "tray-menu-show");
    EXPECT_EQ(events[0].target, std::optional<std::string>("tray-menu"));
    EXPECT_TRUE(host->menu.empty());

    host->popup = false;
    events.clear();
    set("ui.lang", "en");
    r = d.call("tray_refresh", Json::object());
    EXPECT_TRUE(r.first);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(host->menu.size(), 11u);
    EXPECT_EQ(host->menu[0].label, "Show TarnikHub");

    host->fail_menu = true;
    r = d.call("tray_refresh", Json::object());
    EXPECT_EQ(r, std::make_pair(false, Json("menu broke")));
}

TEST_F(TrayFixture, SecondInstanceShowsAndPassesFolder) {
    bool listens = true;
    auto second = [&](std::vector<std::string> args) {
        auto launch = app::receive_launch(subs.pending, args);
        app::on_second_instance(*st, host.get(), subs.pending, [&] { return listens; }, launch);
        return launch;
    };
    auto payloads = [&] {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.payload.get<std::string>());
        return out;
    };
    // What the page takes when it opens: one folder a call, until none is left.
    auto take_all = [&] {
        std::vector<std::string> out;
        while (auto f = subs.pending.take()) out.push_back(*f);
        return out;
    };
    using Folders = std::vector<std::string>;

    // Before the page has taken what waits, it may not have its handler: every folder waits for it, in
    // the order they came, behind the first launch's own.
    subs.pending.set("/own");
    second({"th", "--add", "/one"});
    second({"th", "--add", "/two"});
    second({"th", "--add", "/three"});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(take_all(), (Folders{"/own", "/one", "/two", "/three"}));

    // Once it found none left, it takes them as events.
    second({"th"});
    EXPECT_EQ(host->log, (std::vector<std::string>{"show", "show", "show", "show"}));
    EXPECT_TRUE(events.empty());
    second({"th", "--add"});
    EXPECT_TRUE(events.empty());
    second({"th", "--add", "\"rel/dir\"", "--add", "/b"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "cli-add-folder");
    EXPECT_EQ(events[0].payload, "rel/dir");
    EXPECT_FALSE(events[0].target.has_value());
    EXPECT_EQ(host->log.size(), 6u);
    EXPECT_EQ(subs.pending.take(), std::nullopt);

    // No page to tell: the folders wait for the next one, all of them, in order.
    listens = false;
    events.clear();
    second({"th", "--add", "/a"});
    second({"th", "--add", "/b"});
    second({"th"});
    EXPECT_TRUE(events.empty());
    // A page listens again: a later folder waits behind those, or it would reach the page first.
    listens = true;
    second({"th", "--add", "/c"});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(take_all(), (Folders{"/a", "/b", "/c"}));

    // The page loads again: until it has taken what waits, a folder waits for it.
    subs.pending.page_started();
    second({"th", "--add", "/reloading"});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(take_all(), Folders{"/reloading"});
    second({"th", "--add", "/taken"});
    EXPECT_EQ(payloads(), Folders{"/taken"});

    // A folder the page took before its launch reached the main loop is not sent again.
    events.clear();
    subs.pending.page_started();
    auto early = app::receive_launch(subs.pending, {"th", "--add", "/early"});
    EXPECT_EQ(take_all(), Folders{"/early"});
    app::on_second_instance(*st, host.get(), subs.pending, [] { return true; }, early);
    EXPECT_TRUE(events.empty());

    // A page that starts while the event goes out may have missed it: the folder is kept for it,
    // ahead of one that came meanwhile.
    auto racing = app::receive_launch(subs.pending, {"th", "--add", "/racing"});
    ASSERT_TRUE(racing.id.has_value());
    auto out = subs.pending.release(*racing.id, true);
    ASSERT_TRUE(out.has_value());
    auto later = app::receive_launch(subs.pending, {"th", "--add", "/later"});
    subs.pending.page_started();
    subs.pending.sent(out->ticket, out->folder);
    EXPECT_EQ(take_all(), (Folders{"/racing", "/later"}));
    app::on_second_instance(*st, host.get(), subs.pending, [] { return true; }, later);
    EXPECT_TRUE(events.empty());
}

// Folders wait up to a limit; a launch past it is refused (and can be told so), never dropped unseen,
// and the window still comes forward.
TEST_F(TrayFixture, FoldersWaitingForThePageAreBounded) {
    subs.pending.set("/own");
    for (std::size_t i = 1; i < app::PendingFolder::kLimit; ++i) {
        auto launch = app::receive_launch(subs.pending, {"th", "--add", "/f" + std::to_string(i)});
        ASSERT_FALSE(launch.refused()) << i;
    }
    auto full = app::receive_launch(subs.pending, {"th", "--add", "/one too many"});
    EXPECT_TRUE(full.refused());
    EXPECT_FALSE(app::receive_launch(subs.pending, {"th"}).refused());  // nothing to refuse
    app::on_second_instance(*st, host.get(), subs.pending, [] { return true; }, full);
    EXPECT_EQ(host->log, std::vector<std::string>{"show"});
    EXPECT_TRUE(events.empty());

    EXPECT_EQ(subs.pending.take(), std::optional<std::string>("/own"));
    EXPECT_FALSE(app::receive_launch(subs.pending, {"th", "--add", "/room again"}).refused());
    std::vector<std::string> rest;
    while (auto f = subs.pending.take()) rest.push_back(*f);
    ASSERT_EQ(rest.size(), app::PendingFolder::kLimit);
    EXPECT_EQ(rest.front(), "/f1");
    EXPECT_EQ(rest.back(), "/room again");
}

TEST(TrayPopup, Placement) {
    struct Case {
        double px, py;
        MonitorArea m;
        PopupPlacement want;
    } cases[] = {
        // Bottom-right corner at 150 %: the worked example.
        {2500, 1420, {1.5, 0, 0, 2560, 1400}, {468, 750, 2068, 650}},
        // Near the top: no room above, so below the pointer.
        {500, 100, {1.0, 0, 0, 1920, 1040}, {312, 500, 212, 100}},
        // Work area narrower than the popup: left edge at wx; lower than the popup: top at wy.
        {50, 50, {1.0, 10, 20, 200, 300}, {312, 500, 10, 20}},
        // Left edge of a second monitor with an offset work area.
        {1930, 1000, {1.0, 1920, 0, 1280, 1000}, {312, 500, 1920, 500}},
        // Fractional scale: sizes rounded half away from zero.
        {1000, 900, {1.25, 0, 0, 1600, 1000}, {390, 625, 640, 275}},
        {1000.5, 900.5, {1.5, 0, 0, 2560, 1400}, {468, 750, 569, 151}},
    };
    for (const auto& c : cases) {
        auto p = place_tray_popup(c.px, c.py, c.m);
        EXPECT_EQ(p.width, c.want.width) << c.px << "," << c.py;
        EXPECT_EQ(p.height, c.want.height);
        EXPECT_EQ(p.x, c.want.x) << c.px << "," << c.py;
        EXPECT_EQ(p.y, c.want.y) << c.px << "," << c.py;
    }
    EXPECT_EQ(saturate_i32(-3.9), -3);
    EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturate_i32(std::nan("")), 0);
}
