#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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
};

}  // namespace th::test
