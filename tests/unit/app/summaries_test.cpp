/*
 * Checks the two summary commands, tray_summary and dashboard, against databases filled by hand.
 * SummaryEnv writes project and server rows straight into the tables, which gives exact control
 * over times, favourites and scan state, and the tests compare the JSON that comes back. Order,
 * limits and counts are the main point, so the seeded rows are chosen to go past each limit. Tests
 * that need a server online open a real SSH connection and require a test sshd.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../projects/project_env.hpp"
#include "../servers/ssh_env.hpp"

using namespace th;
using namespace th::testing;

namespace {

// Adds row-writing helpers to ProjectEnv. Each helper takes the database lock for itself, so a
// test should not hold that lock while calling one.
struct SummaryEnv : ProjectEnv {
    SummaryEnv() : ProjectEnv("summary") {}

    void project(const std::string& id, const std::string& name, bool fav, const std::string& updated,
                 const std::string& platform = "web", const std::string& stacks = "[]",
                 const char* server = nullptr, bool scanned = false) {
        auto db = state->db.lock();
        SQLite::Statement q(*db,
                            "INSERT INTO projects (id,name,path,stacks,platform,favorite,created_at,updated_at,"
                            "last_scan_at,server_id) VALUES (?1,?2,?3,?4,?5,?6,'2026-01-01T00:00:00+00:00',?7,?8,?9)");
        q.bind(1, id);
        q.bind(2, name);
        // The path need not exist: the rows are inserted without the command that adds a project.
        q.bind(3, "/nowhere/" + id);
        q.bind(4, stacks);
        q.bind(5, platform);
        q.bind(6, fav ? 1 : 0);
        q.bind(7, updated);
        // A parameter left unbound is NULL in SQLite, which here means never scanned and, on the
        // next line, no server.
        if (scanned) q.bind(8, updated);
        if (server) q.bind(9, server);
        q.exec();
    }
    void server(const std::string& id, const std::string& name) {
        auto db = state->db.lock();
        // The values are placed into the SQL text as they stand, so an id or name must not contain
        // a single quote. Host and user are fillers that connect() replaces.
        db->exec(fmt::format("INSERT INTO servers (id,name,host,username,created_at) VALUES ('{}','{}','h','u','t')", id, name));
    }
    // A real connection to the test sshd under the server's id (the caller checks that one runs).
    void connect(const std::string& id) {
        {
            // The block gives the lock back before get_or_connect, which works on the same state.
            auto db = state->db.lock();
            SQLite::Statement q(*db, "UPDATE servers SET host=?2, port=?3, username=?4, host_fingerprint=?5 WHERE id=?1");
            q.bind(1, id);
            q.bind(2, th::test::env("THB_SSH_HOST"));
            q.bind(3, std::stoi(th::test::env("THB_SSH_PORT")));
            q.bind(4, th::test::env("THB_SSH_USER_NOSUDO"));
            q.bind(5, th::test::host_fingerprint());
            q.exec();
        }
        // The password is stored just for the connection attempt and removed afterwards; the open
        // session goes on without it.
        subs.sessions.credentials().set_secret(servers::secret_account(id, "password"), th::test::env("THB_SSH_PASSWORD"));
        subs.sessions.get_or_connect(*state, id);
        subs.sessions.credentials().delete_secret(servers::secret_account(id, "password"));
    }
    void disconnect(const std::string& id) {
        subs.sessions.disconnect_server(id);
    }
    // Pulls one text field out of each object and keeps the order, so that a sorted list can be
    // compared in one line.
    std::vector<std::string> names(const Json& list, const char* key = "name") {
        std::vector<std::string> out;
        for (auto& p : list) out.push_back(p[key]);
        return out;
    }
};

// The minute is padded to two digits, so comparing the texts gives the order in time: ts(2) sorts
// before ts(10). Use 0 to 59.
std::string ts(int minute) { return fmt::format("2026-02-01T10:{:02d}:00+00:00", minute); }

}  // namespace

TEST(TraySummary, EmptyDatabase) {
    SummaryEnv env;
    // Comparing the whole text also pins the set of keys and the language used when none is
    // stored.
    EXPECT_EQ(env.ok("tray_summary", Json::object()).dump(),
              R"({"connected":0,"jobs":0,"lang":"fa","projects":0,"quick":[],"servers":0,"version":"1.5.3"})");
}

// Four places: favourites come first, by name without regard to case, and the rest go to other
// projects, latest update first. In the first case e is the fifth favourite and drops out. In the
// second, two favourites leave room for minutes 30 and 20, and o1 with minute 10 is left out. In
// the last, z leads as a favourite although its update is the oldest.
TEST(TraySummary, QuickAccessOrder) {
    struct Case {
        std::vector<std::tuple<std::string, bool, int>> projects;  // name, favourite, update minute
        std::vector<std::string> want;
    } cases[] = {
        {{{"e", true, 1}, {"D", true, 2}, {"c", true, 3}, {"B", true, 4}, {"a", true, 5}}, {"a", "B", "c", "D"}},
        {{{"f1", true, 1}, {"f2", true, 2}, {"o1", false, 10}, {"o2", false, 30}, {"o3", false, 20}},
         {"f1", "f2", "o2", "o3"}},
        {{{"p1", false, 1}, {"p2", false, 6}, {"p3", false, 3}, {"p4", false, 5}, {"p5", false, 2}, {"p6", false, 4}},
         {"p2", "p4", "p6", "p3"}},
        {{{"x", false, 1}, {"y", false, 1}, {"z", true, 0}}, {"z", "x", "y"}},
    };
    for (const auto& c : cases) {
        // A new environment for each case, since rows from the one before would compete for the
        // four places.
        SummaryEnv env;
        int n = 0;
        for (auto& [name, fav, minute] : c.projects) env.project("id" + std::to_string(n++), name, fav, ts(minute));
        Json s = env.ok("tray_summary", Json::object());
        EXPECT_EQ(env.names(s["quick"]), c.want);
        // The total counts every project, including those that found no place in the quick list.
        EXPECT_EQ(s["projects"], c.projects.size());
    }
}

TEST(TraySummary, ServersJobsAndLanguage) {
    TH_REQUIRE_SSHD();
    SummaryEnv env;
    env.server("s1", "prod");
    env.server("s2", "stage");
    env.project("p1", "pinned", true, ts(1), "backend", "[]", "s1");
    // No server has this id: the project must still be listed, with a null server and offline.
    env.project("p2", "lost", true, ts(2), "web", "[]", "gone");
    env.connect("s1");
    // Sleeps long enough to be still running when the summary counts it; it is cancelled below.
    const std::string job = env.ok("job_run", Json{{"command", "sleep 30"}, {"projectId", nullptr}});
    {
        auto db = env.state->db.lock();
        db->exec("INSERT INTO settings (key,value) VALUES ('ui.lang','en')");
    }
    Json s = env.ok("tray_summary", Json::object());
    // Both are favourites, so the name decides: lost comes before pinned.
    EXPECT_EQ(s["quick"].dump(),
              R"([{"favorite":true,"id":"p2","name":"lost","online":false,"platform":"web","server":null},)"
              R"({"favorite":true,"id":"p1","name":"pinned","online":true,"platform":"backend","server":"prod"}])");
    EXPECT_EQ(s["servers"], 2);
    EXPECT_EQ(s["connected"], 1);
    EXPECT_EQ(s["jobs"], 1);
    EXPECT_EQ(env.ok("job_cancel", Json{{"jobId", job}}), true);
    EXPECT_EQ(env.ok("tray_summary", Json::object())["jobs"], 0);
    // Still the summary taken before the job was cancelled.
    EXPECT_EQ(s["lang"], "en");
    env.disconnect("s1");
    // Index 1 is pinned, the project on s1; the summary follows the closed session although the
    // rows are unchanged.
    EXPECT_EQ(env.ok("tray_summary", Json::object())["quick"][1]["online"], false);

    {
        auto db = env.state->db.lock();
        // Comes last because no summary can be made after it: the error is passed on, and the
        // default language does not hide it.
        db->exec("DROP TABLE settings");
    }
    EXPECT_EQ(env.err("tray_summary", Json::object()), "DB: no such table: settings");
}

TEST(Dashboard, EmptyDatabase) {
    SummaryEnv env;
    // Each list is present as an empty array and not left out, so a reader of the answer need not
    // check for missing keys.
    EXPECT_EQ(env.ok("dashboard", Json::object()).dump(),
              R"({"activity":[],"byPlatform":{},"connected":[],"deployCount":0,"deploys":[],"favorites":[],)"
              R"("projects":0,"recent":[],"serverList":[],"servers":0,"stacks":[],"unscanned":0})");
}

TEST(Dashboard, SeededDatabase) {
    TH_REQUIRE_SSHD();
    SummaryEnv env;
    // Seven projects: three web, one desktop, three backend; twelve stack words of different counts.
    env.project("p1", "alpha", true, ts(1), "web", R"(["react","vite","ts","ts"])", nullptr, true);
    env.project("p2", "Beta", false, ts(7), "web", R"(["react","vite","node"])");
    env.project("p3", "gamma", true, ts(3), "web", R"(["react","w1","w2","w3"])", nullptr, true);
    env.project("p4", "delta", false, ts(4), "desktop", R"(["w4","w5","w6","w7"])");
    env.project("p5", "eps", false, ts(5), "backend", R"(["react"])");
    env.project("p6", "zeta", false, ts(6), "backend", "[]");
    env.project("p7", "eta", false, ts(2), "backend", "[]", nullptr, true);
    env.server("s2", "beta-server");
    env.server("s1", "Alpha-server");
    env.connect("s2");
    {
        auto db = env.state->db.lock();
        // One deploy per second: number 149 gets minute 149 / 60 = 2 and second 149 % 60 = 29,
        // which makes d149 the newest.
        for (int i = 0; i < 150; ++i)
            db->exec(fmt::format("INSERT INTO deploys (id,project_id,server_id,ts,status,summary,log) VALUES "
                                 "('d{}','p1','s1','2026-03-01T00:{:02d}:{:02d}+00:00','success','s','l')",
                                 i, i / 60, i % 60));
        for (int i = 1; i <= 5; ++i)
            db->exec(fmt::format("INSERT INTO activity (ts,level,category,message,details) VALUES "
                                 "('{}','info','files','m{}','')",
                                 ts(i), i));
    }
    Json d = env.ok("dashboard", Json::object());
    EXPECT_EQ(d["projects"], 7);
    EXPECT_EQ(env.names(d["favorites"]), (std::vector<std::string>{"alpha", "gamma"}));
    // Six places by latest update, from minute 7 down to minute 2. Alpha, with minute 1, is the
    // seventh and falls out, favourite or not.
    EXPECT_EQ(env.names(d["recent"]), (std::vector<std::string>{"Beta", "zeta", "eps", "delta", "gamma", "eta"}));
    EXPECT_EQ(d["byPlatform"].dump(), R"({"backend":3,"desktop":1,"web":3})");
    // The list stops at ten: react, vite, ts, node and w1 to w7 are more than that, so one of the
    // words used once is missing.
    ASSERT_EQ(d["stacks"].size(), 10u);
    // React stands in p1, p2, p3 and p5. The next two places are vite, from two projects, and ts,
    // named twice in p1 alone: repeats within a project count. Their order is left open.
    EXPECT_EQ(d["stacks"][0].dump(), R"(["react",4])");
    EXPECT_EQ(d["stacks"][1][1], 2);
    EXPECT_EQ(d["stacks"][2][1], 2);
    EXPECT_EQ(d["stacks"][3][1], 1);
    EXPECT_EQ(d["servers"], 2);
    EXPECT_EQ(d["connected"].dump(), R"(["s2"])");
    // Sorted by name, against the order in which the servers were inserted.
    EXPECT_EQ(env.names(d["serverList"]), (std::vector<std::string>{"Alpha-server", "beta-server"}));
    // Just the start of the object is compared, enough to show the key style and the defaults for
    // columns that server() does not fill.
    EXPECT_EQ(d["serverList"][0].dump().substr(0, 40), R"({"authType":"password","color":"","creat)");
    EXPECT_EQ(d["deploys"].size(), 8u);
    EXPECT_EQ(d["deploys"][0]["id"], "d149");
    EXPECT_EQ(d["deploys"][0].dump().substr(0, 13), R"({"id":"d149",)");
    // 150 rows were inserted: the count stops at 100, while the list above stops at 8.
    EXPECT_EQ(d["deployCount"], 100);
    EXPECT_EQ(env.names(d["activity"], "message"), (std::vector<std::string>{"m5", "m4", "m3", "m2", "m1"}));
    // Seven projects less the three seeded as scanned: p1, p3 and p7.
    EXPECT_EQ(d["unscanned"], 4);
    // Project objects are the record's seventeen keys in sorted order.
    std::vector<std::string> keys;
    for (auto& [k, v] : d["favorites"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 17u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}
