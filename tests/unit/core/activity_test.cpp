/*
 * Checks the activity log against a real migrated database, from writing an entry to reading it
 * back by command. log_activity writes a row and raises an event, while the fixture's fill inserts
 * rows directly and raises none. Raised events land in one vector, which the assertions compare
 * with the rows the dispatcher returns. Every test gets a new fixture, so its ids start from 1.
 */
#include "core/activity.hpp"

#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include "app/runtime.hpp"
#include "core_fixtures.hpp"

using namespace th;

namespace {

// st and d are both made from fx, and members are built in the order declared, so fx has to come
// first.
struct ActivityTest : ::testing::Test {
    test::StateFixture fx;
    AppState& st = *fx.st;
    Dispatcher d{fx.st};
    app::Subsystems subs;
    std::vector<Json> events;

    void SetUp() override {
        app::register_commands(d.registry(), subs);
        st.events.subscribe(
            [this](const std::string& name, const Json& payload, const std::optional<std::string>&) {
                if (name == "activity") events.push_back(payload);
            });
    }
    // Many entries at once, in one transaction so the test stays quick.
    void fill(int n, const char* category = "system") {
        auto db = st.db.lock();
        SQLite::Transaction tx(db.conn());
        for (int i = 0; i < n; ++i) insert_activity(db.conn(), "info", category, "m" + std::to_string(i), "");
        // Without this call the transaction rolls back when tx goes out of scope, and none of the
        // rows stay.
        tx.commit();
    }
    int64_t count() { return st.db.lock()->execAndGet("SELECT COUNT(*) FROM activity").getInt64(); }
};

}  // namespace

TEST_F(ActivityTest, LogWritesARowAndRaisesTheEvent) {
    log_activity(st, "success", "git", "Committed", "abc123");
    ASSERT_EQ(events.size(), 1u);
    const Json& e = events[0];
    std::vector<std::string> keys;
    // The expected order isn't alphabetical, so this also holds Json to keeping keys in the order
    // they were inserted.
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "level", "category", "message", "details"}));
    EXPECT_EQ(e["level"], "success");
    EXPECT_EQ(e["message"], "Committed");
    EXPECT_EQ(e["details"], "abc123");
    EXPECT_TRUE(e["ts"].get<std::string>().ends_with("+00:00"));

    auto [ok, list] = d.call("activity_list", Json::object());
    ASSERT_TRUE(ok) << list;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], e);
}

TEST_F(ActivityTest, KeepsTheNewest5000) {
    // Ids run from 1 to 5001. The oldest row is dropped during the inserts, so 2 becomes the
    // lowest id.
    fill(5001);
    EXPECT_EQ(count(), 5000);
    auto db = st.db.lock();
    EXPECT_EQ(db->execAndGet("SELECT MIN(id) FROM activity").getInt64(), 2);
    EXPECT_EQ(db->execAndGet("SELECT MAX(id) FROM activity").getInt64(), 5001);
}

TEST_F(ActivityTest, ListClampsItsLimit) {
    fill(5000);
    // A missing or null limit means 300, and anything below 1 becomes 1. 100000 brings back 5000,
    // which is every row in the table.
    struct Case {
        Json args;
        size_t expected;
    } cases[] = {
        {Json::object(), 300}, {{{"limit", nullptr}}, 300}, {{{"limit", 0}}, 1},
        {{{"limit", -5}}, 1},  {{{"limit", 7}}, 7},         {{{"limit", 100000}}, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto [ok, list] = d.call("activity_list", c.args);
        ASSERT_TRUE(ok) << list;
        EXPECT_EQ(list.size(), c.expected);
        EXPECT_EQ(list[0]["id"], 5000);  // newest first
    }
    auto [ok, err] = d.call("activity_list", {{"limit", "ten"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(err,
              "invalid args `limit` for command `activity_list`: invalid type: string \"ten\", expected i64");
}

TEST_F(ActivityTest, ListFiltersByCategoryNewestFirst) {
    log_activity(st, "info", "git", "first");
    log_activity(st, "info", "scan", "other");
    log_activity(st, "info", "git", "second");
    auto [ok, list] = d.call("activity_list", {{"category", "git"}});
    ASSERT_TRUE(ok);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["message"], "second");
    EXPECT_EQ(list[1]["message"], "first");
    // An empty category is matched as it stands, not taken as no filter, so nothing comes back.
    auto [ok2, none] = d.call("activity_list", {{"category", ""}});
    EXPECT_TRUE(ok2);
    EXPECT_TRUE(none.empty());
}

TEST_F(ActivityTest, IdsKeepGrowingAfterClear) {
    fill(3);
    auto [ok, res] = d.call("activity_clear", Json::object());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(res.is_null());
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(events.empty());  // clearing writes no entry of its own
    log_activity(st, "info", "system", "after");
    ASSERT_EQ(events.size(), 1u);
    // Ids 1 to 3 were cleared but aren't handed out again, so the next entry gets 4.
    EXPECT_EQ(events[0]["id"], 4);
}

TEST_F(ActivityTest, AFailedWriteIsSilent) {
    // With the table gone the insert fails: log_activity swallows that and raises no event, while
    // the list command reports it.
    st.db.lock()->exec("DROP TABLE activity");
    EXPECT_NO_THROW(log_activity(st, "error", "system", "lost"));
    EXPECT_TRUE(events.empty());
    auto [ok, err] = d.call("activity_list", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.get<std::string>().rfind("DB: ", 0), 0u) << err;
}
