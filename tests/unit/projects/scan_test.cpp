/*
 * Runs projects_scan through a dispatcher with the registered commands, then checks what a run
 * leaves behind: the returned count, the scan-progress events, the database rows and the activity
 * message. ScanFixture builds a migrated database in its own temporary folder, subscribes to the
 * events and keeps their payloads in order of arrival. Tests insert projects straight into the
 * store, scan them by id and read the tables back. The fixture's database helpers take the lock
 * themselves, so tests call them only while holding none.
 */
#include "projects/scan.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../support/fixture_tree.hpp"
#include "app/runtime.hpp"
#include "core/activity.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"
#include "projects/discovery.hpp"
#include "projects/store.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<AppState> make_state(const fs::path& dir) {
    auto st = std::make_shared<AppState>(open_database(dir / "tarnikhub.sqlite"), dir, false);
    migrate(st->db.lock().conn(), app::migration_steps());
    return st;
}

// The real dispatcher over a migrated database file.
struct ScanFixture {
    // Members are built in this order: the state opens its database inside data, and the
    // dispatcher takes the state, so neither may move above what it uses.
    th::test::TempDir data;
    std::shared_ptr<AppState> st = make_state(data.path());
    app::Subsystems subs;
    Dispatcher d{st};
    std::mutex mu;
    std::vector<Json> events;

    ScanFixture() {
        app::register_all_commands(d.registry(), subs);
        st->events.subscribe([this](const std::string& name, const Json& payload, const std::optional<std::string>&) {
            if (name != "scan-progress") return;
            std::lock_guard lk(mu);
            events.push_back(payload);
        });
    }

    // Inserts the row directly, so the folder need not exist. The stacks and platform are
    // placeholders that let a later check tell a row rewritten by a scan from one left alone.
    std::string add(const fs::path& folder) {
        DiscoveredProject item;
        item.name = folder.filename().string();
        item.path = folder.string();
        item.stacks = {"stale"};
        item.platform = "web";
        auto db = st->db.lock();
        return insert_project(*db, item).id;
    }

    Json scan(const std::vector<std::string>& ids) {
        auto [ok, value] = d.call("projects_scan", Json{{"ids", ids}});
        EXPECT_TRUE(ok) << value.dump();
        return value;
    }

    // The SQL must take the id as ?1 and yield a row even when nothing matches, as COUNT(*) does
    // with 0.
    int64_t count(const std::string& sql, const std::string& id) {
        auto db = st->db.lock();
        SQLite::Statement q(*db, sql);
        q.bind(1, id);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    std::string last_scan_message() {
        auto db = st->db.lock();
        auto rows = query_activity(*db, 1, std::string("scan"));
        return rows.empty() ? "" : rows[0].message;
    }
};

// One expected event: index counts from 0, and error is null in the opening event and after a
// success.
Json progress(const std::string& id, int index, int total, bool done, Json error) {
    return Json{{"projectId", id}, {"index", index}, {"total", total}, {"done", done}, {"error", error}};
}

}  // namespace

TEST(ProjectsScan, ScansEachProjectAndReportsFailuresInItsEvents) {
    ScanFixture fx;
    FixtureTree a{{"main.py", "print(1)\n"}}, gone, c;
    std::string id_a = fx.add(a.path()), id_b = fx.add(gone / "deleted"), id_c = fx.add(c.path());

    EXPECT_EQ(fx.scan({id_a, id_b, id_c}), 2);
    EXPECT_EQ(fx.events, (std::vector<Json>{progress(id_a, 0, 3, false, nullptr), progress(id_a, 0, 3, true, nullptr),
                                            progress(id_b, 1, 3, false, nullptr),
                                            progress(id_b, 1, 3, true, "FOLDER_MISSING"),
                                            progress(id_c, 2, 3, false, nullptr), progress(id_c, 2, 3, true, nullptr)}));
    EXPECT_EQ(fx.last_scan_message(), "Scanned 2/3 project(s)");

    // The missing folder keeps its row untouched; the scanned ones get the scan's stacks and platform.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM scans WHERE project_id=?1", id_b), 0);
    {
        auto db = fx.st->db.lock();
        Project pb = get_project(*db, id_b);
        EXPECT_EQ(pb.stacks, std::vector<std::string>{"stale"});
        EXPECT_FALSE(pb.last_scan_at.has_value());
        Project pc = get_project(*db, id_c);
        // c is an empty folder, so its scan replaces the stale stacks with none and "web" with
        // "unknown".
        EXPECT_TRUE(pc.stacks.empty());
        EXPECT_EQ(pc.platform, "unknown");
        ASSERT_TRUE(pc.last_scan_at.has_value());
        // A scan sets last_scan_at but leaves updated_at as it was at insertion.
        EXPECT_EQ(pc.updated_at, pc.created_at);

        SQLite::Statement q(*db, "SELECT created_at, data FROM scans WHERE project_id=?1");
        q.bind(1, id_a);
        ASSERT_TRUE(q.executeStep());
        EXPECT_LE(q.getColumn(0).getString(), *get_project(*db, id_a).last_scan_at);
        Json data = Json::parse(q.getColumn(1).getString());
        EXPECT_EQ(data["totals"]["lines"], 1);
        EXPECT_EQ(data["languages"][0]["name"], "Python");
    }

    // A file in place of the folder, an unknown id and an id given twice.
    FixtureTree f{{"file.txt", ""}};
    std::string id_f = fx.add(f / "file.txt");
    fx.events.clear();
    // Each id gives two events, so entries 1 and 3 close the first two ids. The repeated id is
    // scanned twice, making 2 of 4.
    EXPECT_EQ(fx.scan({id_f, "no-such-id", id_c, id_c}), 2);
    EXPECT_EQ(fx.events[1]["error"], "FOLDER_MISSING");
    EXPECT_EQ(fx.events[3]["error"], "project not found");
    // One scan from the first call plus two from this one.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM scans WHERE project_id=?1", id_c), 3);
    EXPECT_EQ(fx.last_scan_message(), "Scanned 2/4 project(s)");
}

TEST(ProjectsScan, KeepsTheNewestTenScans) {
    ScanFixture fx;
    FixtureTree a;
    std::string id = fx.add(a.path());
    EXPECT_EQ(fx.scan({id}), 1);
    std::string first;
    {
        auto db = fx.st->db.lock();
        first = db->execAndGet("SELECT id FROM scans").getString();
    }
    // With the first scan this makes eleven, one more than is kept, so the oldest has to go.
    for (int i = 0; i < 10; ++i) fx.scan({id});
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM scans WHERE project_id=?1", id), 10);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM scans WHERE id=?1", first), 0);
}

TEST(ProjectsScan, EmptyListAndBadArguments) {
    ScanFixture fx;
    // An empty list is a valid call: it returns 0, sends no event and still logs its message.
    EXPECT_EQ(fx.scan({}), 0);
    EXPECT_TRUE(fx.events.empty());
    EXPECT_EQ(fx.last_scan_message(), "Scanned 0/0 project(s)");

    auto [ok, value] = fx.d.call("projects_scan", Json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "invalid args `ids` for command `projects_scan`: command projects_scan missing required key ids");
}
