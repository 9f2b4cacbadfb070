/*
 * Checks how server rows come back from the database: their order, their JSON form, and the errors
 * for an absent id and for a row that cannot be mapped. Each test locks the connection of its own
 * StateFixture, inserts rows by plain SQL and reads them back through list_servers or get_server.
 */
#include "servers/store.hpp"

#include <gtest/gtest.h>

#include "../core/core_fixtures.hpp"
#include "core/error.hpp"

using namespace th;

namespace {
void add_server(SQLite::Database& db, const std::string& id, const std::string& name,
                const std::string& tags = "[]") {
    SQLite::Statement q(db,
                        "INSERT INTO servers (id,name,host,port,username,tags,created_at) VALUES "
                        "(?1,?2,'h',2222,'u',?3,'t')");
    q.bind(1, id);
    q.bind(2, name);
    q.bind(3, tags);
    q.exec();
}
}  // namespace

TEST(ServerStore, ListsByNameIgnoringCaseAndMapsTheRow) {
    test::StateFixture fx;
    auto db = fx.st->db.lock();
    // Neither insertion order (beta, alpha2, Alpha) nor id order (alpha2, Alpha, beta) gives the
    // expected list, so a missing sort shows.
    add_server(db.conn(), "3", "beta", "not json");
    add_server(db.conn(), "1", "alpha2", R"(["prod","eu"])");
    add_server(db.conn(), "2", "Alpha");
    auto list = list_servers(db.conn());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[1].name, "alpha2");
    EXPECT_EQ(list[2].name, "beta");
    EXPECT_EQ(list[1].tags, (std::vector<std::string>{"prod", "eu"}));
    // Tags that do not parse as JSON give an empty list; the row is still listed.
    EXPECT_TRUE(list[2].tags.empty());
    EXPECT_EQ(
        list[0].to_json().dump(),
        R"({"id":"2","name":"Alpha","host":"h","port":2222,"username":"u","authType":"password","keyPath":"",)"
        R"("useSudo":false,"hostFingerprint":"","kind":"vps","tags":[],"color":"","notes":"","defaultPath":"",)"
        R"("createdAt":"t","hasPassword":false,"hasPassphrase":false,"hasSudoPassword":false})");
    EXPECT_EQ(get_server(db.conn(), "1").name, "alpha2");
}

TEST(ServerStore, Errors) {
    test::StateFixture fx;
    auto db = fx.st->db.lock();
    try {
        get_server(db.conn(), "nope");
        // Reached only when nothing was thrown; without it the test would pass silently.
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "server not found");
    }
    add_server(db.conn(), "1", "a");
    // SQLite accepts text in a numeric column of an ordinary table, so the failure comes only when
    // the row is read.
    db->exec("UPDATE servers SET port='twenty-two'");
    try {
        list_servers(db.conn());
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Db);
    }
}
