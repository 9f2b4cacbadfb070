#include "deploy/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../core/core_fixtures.hpp"

using namespace th;

TEST(DeployStore, NewestHundredOfOneProjectOrOfAll) {
    test::StateFixture fx;
    auto db = fx.st->db.lock();
    for (int i = 0; i < 120; ++i) {
        SQLite::Statement q(db.conn(), "INSERT INTO deploys VALUES (?1,?2,'s',?3,'success','sum','log')");
        q.bind(1, fmt::format("d{}", i));
        q.bind(2, i % 2 ? "odd" : "even");
        q.bind(3, fmt::format("2026-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60));
        q.exec();
    }
    auto all = list_deploys(db.conn(), std::nullopt);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front().id, "d119");
    EXPECT_EQ(all.back().id, "d20");
    auto odd = list_deploys(db.conn(), "odd");
    ASSERT_EQ(odd.size(), 60u);
    EXPECT_EQ(odd.front().id, "d119");
    EXPECT_EQ(
        odd.front().to_json().dump(),
        R"({"id":"d119","projectId":"odd","serverId":"s","ts":"2026-01-01T00:01:59+00:00","status":"success",)"
        R"("summary":"sum","log":"log"})");
    EXPECT_TRUE(list_deploys(db.conn(), "none").empty());
}
