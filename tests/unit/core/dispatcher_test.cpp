/*
 * Checks how the dispatcher finds a command by name, reads its arguments, runs it and turns the
 * outcome into an answer. The tests register small handlers through quick or task, then use call,
 * which returns a success flag and a Json value, or invoke, which passes the same pair to a
 * callback. A handler's failure comes back as text with a false flag instead of escaping to the
 * caller.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "core/db.hpp"
#include "core/state.hpp"

using namespace th;
namespace fs = std::filesystem;

namespace {

// mkdtemp writes the chosen name over the Xs, so tmpl has to be a writable array. Unlike
// StateFixture, this runs no migrations.
std::shared_ptr<AppState> temp_state() {
    char tmpl[] = "/tmp/thb-dispatch-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    return std::make_shared<AppState>(open_database(dir / "tarnikhub.sqlite"), dir, false);
}

// d is built from st, so st is declared first. The destructor body runs before the members are
// destroyed, so st->data_dir can still be read there.
struct DispatcherTest : ::testing::Test {
    std::shared_ptr<AppState> st = temp_state();
    Dispatcher d{st};
    ~DispatcherTest() override { fs::remove_all(st->data_dir); }
};

}  // namespace

TEST_F(DispatcherTest, NamesMatchExactly) {
    d.registry().quick("app_update_cancel", [](AppState&, const Args&) { return Json("ran"); });
    d.registry().quick("app_info", [](AppState&, const Args&) { return Json("ran"); });
    EXPECT_EQ(d.call("app_info", Json::object()), std::make_pair(true, Json("ran")));
    EXPECT_EQ(d.call("app_update_cancel", Json::object()), std::make_pair(true, Json("ran")));
    // Near misses in case, spacing and length; app_update is only the start of a registered name.
    // The answer repeats the name untouched, so the empty one leaves two spaces in a row.
    for (std::string name : {"App_info", "APP_INFO", "app_info ", " app_info", "app_update", "app_inf", "app_info_", ""}) {
        auto [ok, v] = d.call(name, Json::object());
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(v, Json("Command " + name + " not found"));
    }
    // A name nobody registered is unknown to the page too.
    EXPECT_EQ(d.call("dashboard", Json::object()).second, Json("Command dashboard not found"));
}

TEST_F(DispatcherTest, ANameIsRegisteredOnce) {
    d.registry().quick("app_info", [](AppState&, const Args&) { return Json("first"); });
    // The second attempt goes through task, not quick, which shows that both share one set of
    // names. The throw leaves the first handler in place.
    EXPECT_THROW(d.registry().task("app_info", [](AppState&, const Args&) { return Json("second"); }),
                 std::logic_error);
    EXPECT_EQ(d.call("app_info", Json::object()), std::make_pair(true, Json("first")));
    EXPECT_EQ(d.registry().names(), std::vector<std::string>{"app_info"});
}

TEST_F(DispatcherTest, InvalidArgumentTexts) {
    // A small handler shaped like projects_discover and activity_list: required list, optional count.
    int ran = 0;
    // folders is read before depth, so a problem with folders is reported first. ran goes up only
    // after both reads succeed, so it counts the bodies that got past their arguments.
    d.registry().task("projects_discover", [&](AppState&, const Args& a) {
        auto folders = a.str_list("folders");
        auto depth = a.opt_unsigned("depth");
        ++ran;
        return Json{{"folders", folders}, {"depth", depth ? Json(*depth) : Json(nullptr)}};
    });
    d.registry().quick("chat_session_delete", [&](AppState&, const Args& a) {
        a.str("id");
        ++ran;
        return Json(nullptr);
    });
    // Null arguments act like an empty object, an unknown key is ignored, and a null or absent
    // depth is empty while 0 stays 0. Numbers aren't converted: 2.0 is refused as floating point
    // although it is whole.
    struct Case {
        const char* name;
        Json args;
        bool ok;
        Json answer;
    } cases[] = {
        {"chat_session_delete", Json::object(), false,
         "invalid args `id` for command `chat_session_delete`: command chat_session_delete missing required key id"},
        {"chat_session_delete", Json{{"id", 5}}, false,
         "invalid args `id` for command `chat_session_delete`: invalid type: integer `5`, expected a string"},
        {"chat_session_delete", Json{{"id", nullptr}}, false,
         "invalid args `id` for command `chat_session_delete`: invalid type: null, expected a string"},
        {"chat_session_delete", Json(nullptr), false,
         "invalid args `id` for command `chat_session_delete`: command chat_session_delete missing required key id"},
        {"projects_discover", Json{{"folders", {"/a"}}, {"depth", nullptr}}, true,
         Json{{"folders", {"/a"}}, {"depth", nullptr}}},
        {"projects_discover", Json{{"folders", {"/a"}}}, true, Json{{"folders", {"/a"}}, {"depth", nullptr}}},
        {"projects_discover", Json{{"folders", Json::array()}, {"depth", 0}, {"extra", true}}, true,
         Json{{"folders", Json::array()}, {"depth", 0}}},
        {"projects_discover", Json{{"folders", {"/a"}}, {"depth", -1}}, false,
         "invalid args `depth` for command `projects_discover`: invalid value: integer `-1`, expected u64"},
        {"projects_discover", Json{{"folders", {"/a"}}, {"depth", 1.5}}, false,
         "invalid args `depth` for command `projects_discover`: invalid type: floating point `1.5`, expected u64"},
        {"projects_discover", Json{{"folders", {"/a"}}, {"depth", 2.0}}, false,
         "invalid args `depth` for command `projects_discover`: invalid type: floating point `2.0`, expected u64"},
        {"projects_discover", Json{{"folders", {"/a"}}, {"depth", "2"}}, false,
         "invalid args `depth` for command `projects_discover`: invalid type: string \"2\", expected u64"},
        {"projects_discover", Json{{"folders", "/a"}}, false,
         "invalid args `folders` for command `projects_discover`: invalid type: string \"/a\", expected a sequence"},
        {"projects_discover", Json{{"folders", {"/a", 3}}}, false,
         "invalid args `folders` for command `projects_discover`: invalid type: integer `3`, expected a string"},
        {"projects_discover", Json{{"depth", 1}}, false,
         "invalid args `folders` for command `projects_discover`: command projects_discover missing required key folders"},
    };
    int expected_runs = 0;
    for (const auto& c : cases) {
        auto [ok, v] = d.call(c.name, c.args);
        EXPECT_EQ(ok, c.ok) << c.name << " " << c.args.dump();
        EXPECT_EQ(v, c.answer) << c.name << " " << c.args.dump();
        // A true ok adds 1. Three cases succeed, all of them projects_discover, so both counters
        // should end at 3.
        expected_runs += c.ok;
    }
    // A bad argument answers before the body runs.
    EXPECT_EQ(ran, expected_runs);
}

TEST_F(DispatcherTest, CommandErrorsAnswerTheirDisplayText) {
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    d.registry().quick("deploys_list", [](AppState&, const Args&) -> Json { throw error_msg("NOT_PINNED"); });
    d.registry().quick("backups_list", [](AppState& s, const Args&) -> Json {
        auto db = s.db.lock();
        db->exec("SELECT * FROM no_such_table");
        return nullptr;
    });
    EXPECT_EQ(d.call("deploys_list", Json::object()), std::make_pair(false, Json("NOT_PINNED")));
    auto [ok, v] = d.call("backups_list", Json::object());
    EXPECT_FALSE(ok);
    // A database error gets the DB: prefix ahead of SQLite's own text, while the error_msg text
    // above came through bare.
    EXPECT_EQ(v, Json("DB: no such table: no_such_table"));
}

TEST_F(DispatcherTest, SpawnedCommandInvokedTwiceAnswersEachCall) {
    // Both calls must be running at once (each waits for the other), and each answer goes to its caller.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    d.registry().task("fs_read", [&](AppState&, const Args& a) {
        std::string path = a.str("path");
        std::unique_lock lk(mu);
        ++started;
        cv.notify_all();
        // Waiting lets go of mu, so the second call can get in, raise started to 2 and wake the
        // first. If the calls ran one after the other, the first would give up after 30 seconds
        // and answer both as false instead of hanging.
        bool both = cv.wait_for(lk, std::chrono::seconds(30), [&] { return started == 2; });
        return Json{{"path", path}, {"both", both}};
    });
    // Each callback fills its own promise, so an answer sent to the wrong caller would show up as
    // the wrong path. get() blocks until its answer arrives.
    std::promise<Json> first, second;
    ASSERT_TRUE(d.invoke("fs_read", Json{{"path", "a"}}, [&](bool, Json v) { first.set_value(v); }));
    ASSERT_TRUE(d.invoke("fs_read", Json{{"path", "b"}}, [&](bool, Json v) { second.set_value(v); }));
    EXPECT_EQ(first.get_future().get(), (Json{{"path", "a"}, {"both", true}}));
    EXPECT_EQ(second.get_future().get(), (Json{{"path", "b"}, {"both", true}}));
}
