#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/activity.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "app/runtime.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"
#include "../support/fixture_tree.hpp"

namespace th::test {

// An application state over a real, migrated database file in a temp folder.
struct StateFixture {
    TempDir dir;
    std::shared_ptr<AppState> st;
    StateFixture() {
        st = std::make_shared<AppState>(open_database(dir / "tarnikhub.sqlite"), dir.path(), false);
        migrate(st->db.lock().conn(), app::migration_steps());
    }
    // The activity log, oldest first, one "level: message" line an entry.
    std::vector<std::string> activity() const {
        std::vector<std::string> out;
        auto db = st->db.lock();
        for (const auto& e : query_activity(*db, kActivityKeep, std::nullopt)) out.insert(out.begin(), e.level + ": " + e.message);
        return out;
    }
};

}  // namespace th::test
