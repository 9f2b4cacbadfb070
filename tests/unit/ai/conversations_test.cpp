// Conversations, their messages and the ways into a running turn, through the dispatcher and the
// store functions the turn uses.
#include <thread>

#include "ai_env.hpp"
#include "../support/error_of.hpp"

using namespace th;
using namespace th::test;

namespace {

// Builds a complete session record that tests then alter or trim. An empty id asks the save for a
// new one, and the "x" times are markers that must not survive it.
Json session(const std::string& id, const std::string& title) {
    return {{"id", id},           {"title", title},  {"projectId", nullptr},  {"serverId", nullptr},
            {"remoteRoot", ""}, {"providerId", nullptr}, {"createdAt", "x"}, {"updatedAt", "x"}};
}

}  // namespace

TEST(AiConversations, SavingCreatesUpdatesAndKeepsTexts) {
    AiCommands c;
    // An empty store answers an empty array, not null.
    EXPECT_EQ(c.ok("chat_sessions", Json::object()), Json::array());
    // Both records go in with an empty id, so each save has to make its own. The blanks around
    // this title must come back untrimmed.
    Json one = c.ok("chat_session_save", {{"session", session("", "  New chat  ")}});
    Json two = c.ok("chat_session_save", {{"session", session("", "second")}});
    EXPECT_NE(one["id"], two["id"]);
    EXPECT_EQ(one["title"], "  New chat  ");
    // A new record gets one time for both fields, in place of the "x" that was sent.
    EXPECT_EQ(one["createdAt"], one["updatedAt"]);
    EXPECT_NE(one["createdAt"], "x");
    // Vectors compare in order, so the members must come back in exactly this sequence. An object
    // that sorted its keys would put createdAt first and fail here.
    EXPECT_EQ(std::vector<std::string>({"id", "title", "projectId", "serverId", "remoteRoot", "providerId",
                                        "createdAt", "updatedAt"}),
              [&] {
                  std::vector<std::string> keys;
                  for (auto& [k, v] : one.items()) keys.push_back(k);
                  return keys;
              }());

    // The times are compared as text with a strict "greater" below, so the second save must not
    // fall on the same clock reading as the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Json change = one;
    change["title"] = "renamed";
    change["projectId"] = "p1";
    // A creation time sent with an existing id is ignored: the stored one has to come back.
    change["createdAt"] = "2000-01-01T00:00:00+00:00";
    Json again = c.ok("chat_session_save", {{"session", change}});
    EXPECT_EQ(again["id"], one["id"]);
    EXPECT_EQ(again["createdAt"], one["createdAt"]);
    EXPECT_GT(again["updatedAt"].get<std::string>(), one["updatedAt"].get<std::string>());
    EXPECT_EQ(again["projectId"], "p1");
    // Still two, because saving a known id changes its row instead of adding one.
    EXPECT_EQ(c.ok("chat_sessions", Json::object()).size(), 2u);

    // projectId may be missing; remoteRoot may not.
    Json partial = session("", "t");
    partial.erase("projectId");
    EXPECT_EQ(c.ok("chat_session_save", {{"session", partial}})["projectId"], nullptr);
    Json bad = session("", "t");
    bad.erase("remoteRoot");
    EXPECT_EQ(c.err("chat_session_save", {{"session", bad}}),
              "invalid args `session` for command `chat_session_save`: missing field `remoteRoot`");
    bad = session("", "t");
    // A present member of the wrong type is refused as well, and the text names the value that was
    // found.
    bad["serverId"] = 3;
    EXPECT_NE(c.err("chat_session_save", {{"session", bad}}).find("invalid type: integer `3`"), std::string::npos);
    // The two records above plus the partial one: the refused saves left nothing behind.
    EXPECT_EQ(c.ok("chat_sessions", Json::object()).size(), 3u);
}

TEST(AiConversations, MessagesOrderMetaAndCascade) {
    AiCommands c;
    std::string older = c.ok("chat_session_save", {{"session", session("", "older")}})["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string newer = c.ok("chat_session_save", {{"session", session("", "newer")}})["id"];
    // The list starts with the session changed last.
    EXPECT_EQ(c.ok("chat_sessions", Json::object())[0]["id"], newer);
    // Gives the messages below a later time than the save of "newer", so that the change of order
    // checked afterwards cannot be a tie.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ai::ChatMessage m;
    {
        // The handle lives only in this block, so it is released before the next command reads the
        // same store.
        auto db = c.st().db.lock();
        m = ai::append_chat_message(*db, older, "user", "hello", nullptr);
        // An absent meta is stored as the JSON text "null". An SQL NULL would read as an empty
        // string here.
        EXPECT_EQ(db->execAndGet("SELECT meta FROM chat_messages WHERE id='" + m.id + "'").getString(), "null");
        ai::append_chat_message(*db, older, "assistant", "hi", Json{{"model", "m"}, {"steps", Json::array()}});
        // Same time, inserted in the order z, a: read back in that order. A meta that is not JSON is null.
        for (const char* id : {"z", "a"}) {
            // Written with plain SQL to choose the id, the time and a broken meta. The year 9999
            // sorts both rows after the two appended messages.
            SQLite::Statement q(*db, "INSERT INTO chat_messages (id,session_id,role,content,meta,created_at) "
                                     "VALUES (?1,?2,'user','same','{broken','9999-01-01T00:00:00+00:00')");
            q.bind(1, id);
            q.bind(2, older);
            q.exec();
        }
    }
    // Appending messages counts as a change to the session, so "older" now leads the list.
    EXPECT_EQ(c.ok("chat_sessions", Json::object())[0]["id"], older);
    Json msgs = c.ok("chat_messages", {{"sessionId", older}});
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], m.to_json());
    EXPECT_EQ(msgs[0]["meta"], nullptr);
    EXPECT_EQ(msgs[1]["meta"], Json({{"model", "m"}, {"steps", Json::array()}}));
    // With equal times the insertion order decides. Sorting ties by id would give "a" first.
    EXPECT_EQ(msgs[2]["id"], "z");
    EXPECT_EQ(msgs[3]["id"], "a");
    EXPECT_EQ(msgs[3]["meta"], nullptr);
    EXPECT_EQ(c.ok("chat_messages", {{"sessionId", "no-such"}}), Json::array());

    EXPECT_EQ(c.ok("chat_session_delete", {{"id", older}}), nullptr);
    EXPECT_EQ(c.ok("chat_messages", {{"sessionId", older}}), Json::array());
    {
        auto db = c.st().db.lock();
        // Counts the table itself, since listing by session would not show whether rows were left
        // behind.
        EXPECT_EQ(db->execAndGet("SELECT count(*) FROM chat_messages").getInt(), 0);
        EXPECT_EQ(error_of([&] { ai::get_chat_session(*db, older); }), "chat not found");
    }
    // Deleting an unknown id is no error and leaves the other session alone.
    EXPECT_EQ(c.ok("chat_session_delete", {{"id", "no-such"}}), nullptr);
    EXPECT_EQ(c.ok("chat_sessions", Json::object()).size(), 1u);
}

TEST(AiConversations, CancelAndApproveReachOnlyWhatExists) {
    AiCommands c;
    // With no turn there is no flag to set, yet the command still succeeds.
    EXPECT_EQ(c.ok("chat_cancel", {{"sessionId", "never-ran"}}), nullptr);
    auto flag = c.ai.cancels.arm("never-ran");  // a later turn starts with a fresh flag
    EXPECT_FALSE(*flag);
    // The command finds the flag by session id and sets the same one that arm handed out. Arming
    // again gives an unset flag, so an old cancel cannot stop the next turn.
    EXPECT_EQ(c.ok("chat_cancel", {{"sessionId", "never-ran"}}), nullptr);
    EXPECT_TRUE(*flag);
    EXPECT_FALSE(*c.ai.cancels.arm("never-ran"));

    // Whether the answer was taken: a page whose question was answered elsewhere tells its user so.
    EXPECT_EQ(c.ok("ai_approve", {{"requestId", "unknown"}, {"approved", true}}), false);
    // Registers a question under its id and returns the waiter's end. The first answer uses the
    // entry up, so the second gets false and cannot turn the stored true into false.
    auto answer = c.ai.approvals.add("r1");
    EXPECT_EQ(c.ok("ai_approve", {{"requestId", "r1"}, {"approved", true}}), true);
    EXPECT_EQ(c.ok("ai_approve", {{"requestId", "r1"}, {"approved", false}}), false);
    EXPECT_TRUE(answer.get());
    { auto gone = c.ai.approvals.add("r2"); }  // the waiter went away
    // A vanished waiter does not withdraw its question, so the answer still counts as taken.
    EXPECT_EQ(c.ok("ai_approve", {{"requestId", "r2"}, {"approved", false}}), true);
    // A missing argument is an error, not the false that an unknown request gets.
    EXPECT_NE(c.err("ai_approve", {{"requestId", "r3"}}).find("approved"), std::string::npos);
}

TEST(AiConversations, ProviderLookup) {
    AiCommands c;
    // Held for the whole test, which calls the store functions directly and sends no command
    // through the dispatcher.
    auto db = c.st().db.lock();
    EXPECT_EQ(error_of([&] { ai::get_provider(*db, std::nullopt); }), "NO_AI_PROVIDER");
    ai::AiProviderInput in;
    in.kind = "openai";
    in.base_url = "http://h";
    for (const char* id : {"p2", "p1", "p3"}) {
        in.id = id;
        in.name = id;
        ai::upsert_provider(*db, in);
    }
    // None is the default: whatever row the store yields first.
    std::string first = db->execAndGet("SELECT id FROM ai_providers ORDER BY is_default DESC LIMIT 1").getString();
    EXPECT_EQ(ai::get_provider(*db, std::nullopt).id, first);
    // The id exists already, so this marks the stored p3 as the default instead of adding a fourth
    // row.
    in.id = "p3";
    in.is_default = true;
    ai::upsert_provider(*db, in);
    EXPECT_EQ(ai::get_provider(*db, std::nullopt).id, "p3");
    // An id that is given wins over the default mark.
    EXPECT_EQ(ai::get_provider(*db, std::string("p1")).id, "p1");
    ai::delete_provider_row(*db, "p1");
    // A named provider that is gone is an error. The lookup does not fall back to the default p3.
    EXPECT_EQ(error_of([&] { ai::get_provider(*db, std::string("p1")); }), "NO_AI_PROVIDER");
    // A value of the wrong storage type fails the read as a database error.
    db->exec("UPDATE ai_providers SET temperature='warm' WHERE id='p2'");
    // SQLite keeps text that is no number as text, so reading it as a number fails. rfind with
    // position 0 tests only the start of the message.
    EXPECT_EQ(error_of([&] { ai::get_provider(*db, std::string("p2")); }).rfind("DB: ", 0), 0u);
}
