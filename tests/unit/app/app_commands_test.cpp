#include <gtest/gtest.h>

#include "../core/core_fixtures.hpp"
#include "app/bind.hpp"
#include "core/dispatcher.hpp"
#include "core/state.hpp"

using namespace th;

TEST(AppCommands, ChatSessionDeleteTakesItsMessagesAlong) {
    test::StateFixture f;
    Dispatcher d(f.st);
    app::bind_app_commands(d);
    {
        auto db = f.st->db.lock();
        db->exec("INSERT INTO chat_sessions (id,title,created_at,updated_at) VALUES ('s1','a','t','t'),('s2','b','t','t')");
        db->exec("INSERT INTO chat_messages (id,session_id,role,content,created_at) VALUES "
                 "('m1','s1','user','hi','t'),('m2','s1','assistant','yo','t'),('m3','s2','user','x','t')");
    }
    EXPECT_EQ(d.call("chat_session_delete", Json{{"id", "s1"}}), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(d.call("chat_session_delete", Json{{"id", "nope"}}), std::make_pair(true, Json(nullptr)));
    auto db = f.st->db.lock();
    EXPECT_EQ(db->execAndGet("SELECT group_concat(id) FROM chat_sessions").getString(), "s2");
    EXPECT_EQ(db->execAndGet("SELECT group_concat(id) FROM chat_messages").getString(), "m3");
}

TEST(AppCommands, UpdateCancelOnlySetsTheFlagAndQuitAsksToExit) {
    test::StateFixture f;
    Dispatcher d(f.st);
    app::bind_app_commands(d);
    int exit_code = -1;
    f.st->request_exit = [&](int code) { exit_code = code; };
    update_cancel_flag().store(false);
    EXPECT_EQ(d.call("app_update_cancel", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_TRUE(update_cancel_flag().load());
    update_cancel_flag().store(false);
    EXPECT_EQ(d.call("app_quit", Json::object()), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(exit_code, 0);
}
