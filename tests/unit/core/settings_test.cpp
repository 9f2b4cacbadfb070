/*
 * Exercises the settings store on a fixture database, both through direct calls on the connection
 * and through the registered commands, which add the key check and the activity log. GoogleTest
 * builds a new fixture object for each test, and the tests count on settings and log being empty
 * at the start. Commands answer with a success flag and a JSON value, and a refusal carries its
 * message in that value.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include "app/runtime.hpp"
#include "core/activity.hpp"
#include "core_fixtures.hpp"

using namespace th;

namespace {
// Members are initialised in declaration order, so fx has to stay first: st and d are both built
// from fx.st.
struct SettingsTest : ::testing::Test {
    test::StateFixture fx;
    AppState& st = *fx.st;
    Dispatcher d{fx.st};
    app::Subsystems subs;
    void SetUp() override { app::register_commands(d.registry(), subs); }
};
}  // namespace

TEST_F(SettingsTest, GetAndSet) {
    auto db = st.db.lock();
    EXPECT_EQ(get_setting(db.conn(), "close_to_tray"), std::nullopt);
    set_setting(db.conn(), "close_to_tray", "false");
    // The second write replaces the first, and "maybe" shows that values are stored as plain text,
    // not checked as booleans.
    set_setting(db.conn(), "close_to_tray", "maybe");
    EXPECT_EQ(get_setting(db.conn(), "close_to_tray"), "maybe");
}

TEST_F(SettingsTest, KeyRules) {
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"exec.mode.6f1c2b0e-8d1a-4c3e-9a7b-2d5e8f0a1b3c", true},
        {"", true},
        {"ui.font_Scale-2", true},
        {"a b", false},
        {"a/b", false},
        {"a:b", false},
        {"caf\xC3\xA9", false},
        {"a\nb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto [ok, res] = d.call("setting_set", {{"key", c.key}, {"value", "v"}});
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(res, c.ok ? Json(nullptr) : Json("invalid key"));
    }
    auto [ok, all] = d.call("settings_all", Json::object());
    ASSERT_TRUE(ok);
    std::vector<std::string> keys;
    for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
    // The keys come back in key order, not in the order written: "" was stored third but leads the
    // list.
    EXPECT_EQ(keys, (std::vector<std::string>{"", std::string(64, 'a'),
                                              "exec.mode.6f1c2b0e-8d1a-4c3e-9a7b-2d5e8f0a1b3c",
                                              "ui.font_Scale-2"}));
    EXPECT_EQ(all[""], "v");
}

TEST_F(SettingsTest, AllOnEmptyTableIsEmptyObject) {
    auto [ok, all] = d.call("settings_all", Json::object());
    ASSERT_TRUE(ok);
    EXPECT_EQ(all, Json::object());
}

TEST_F(SettingsTest, AutoApproveWritesASecurityEntryEveryTime) {
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(d.call("setting_set", {{"key", "ai_auto_approve_all"}, {"value", "true"}}).first);
    // An ordinary key adds no entry, so three writes leave two.
    ASSERT_TRUE(d.call("setting_set", {{"key", "ui.lang"}, {"value", "en"}}).first);
    auto entries = query_activity(st.db.lock().conn(), 10, std::nullopt);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.level, "warning");
        EXPECT_EQ(e.category, "security");
        EXPECT_EQ(e.message, "AI auto-approve set to true");
        EXPECT_EQ(e.details, "");
    }
}

TEST_F(SettingsTest, RefusedKeyStoresAndLogsNothing) {
    // The trailing space makes this a different key, refused before anything is stored or logged.
    auto [ok, res] = d.call("setting_set", {{"key", "ai_auto_approve_all "}, {"value", "true"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(res, "invalid key");
    EXPECT_EQ(d.call("settings_all", Json::object()).second, Json::object());
    EXPECT_TRUE(query_activity(st.db.lock().conn(), 10, std::nullopt).empty());
}
