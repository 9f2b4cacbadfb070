/*
 * Calls commands by name through a Dispatcher over a test state, then checks both the answer and
 * what the call changed. The commands have to be registered before the first call.
 */
#include <gtest/gtest.h>

#include "../core/core_fixtures.hpp"
#include "ai/services.hpp"
#include "app/runtime.hpp"
#include "core/dispatcher.hpp"
#include "core/state.hpp"
#include "updater/services.hpp"

using namespace th;

TEST(AppCommands, ChatSessionDeleteTakesItsMessagesAlong) {
    test::StateFixture f;
    Dispatcher d(f.st);
    ai::Assistant assistant;
    ai::register_commands(d.registry(), assistant);
    {
        // The inner block gives the database lock back before the commands below run on the same
        // database.
        auto db = f.st->db.lock();
        db->exec("INSERT INTO chat_sessions (id,title,created_at,updated_at) VALUES ('s1','a','t','t'),('s2','b','t','t')");
        db->exec("INSERT INTO chat_messages (id,session_id,role,content,created_at) VALUES "
                 "('m1','s1','user','hi','t'),('m2','s1','assistant','yo','t'),('m3','s2','user','x','t')");
    }
    EXPECT_EQ(d.call("chat_session_delete", Json{{"id", "s1"}}), std::make_pair(true, Json(nullptr)));
    // An id without a row is answered like a successful delete.
    EXPECT_EQ(d.call("chat_session_delete", Json{{"id", "nope"}}), std::make_pair(true, Json(nullptr)));
    auto db = f.st->db.lock();
    // Joins all remaining ids, so a second surviving row would show up as "s1,s2" or similar.
    EXPECT_EQ(db->execAndGet("SELECT group_concat(id) FROM chat_sessions").getString(), "s2");
    EXPECT_EQ(db->execAndGet("SELECT group_concat(id) FROM chat_messages").getString(), "m3");
}

TEST(AppCommands, UpdateCancelOnlySetsTheFlagAndQuitAsksToExit) {
    test::StateFixture f;
    app::Subsystems subs;
    Dispatcher d(f.st);
    app::register_all_commands(d.registry(), subs);
    // -1 means no exit was asked for, which tells it apart from the 0 that quitting passes.
    int exit_code = -1;
    // The handler only records the code, so the test process lives on.
    f.st->exec.set_exit([&](int code) { exit_code = code; });
    EXPECT_FALSE(subs.update.cancelled());
    EXPECT_EQ(d.call("app_update_cancel", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_TRUE(subs.update.cancelled());
    EXPECT_EQ(exit_code, -1);
    EXPECT_EQ(d.call("app_quit", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(exit_code, 0);
}
