#pragma once
// A real application state on a fresh, migrated database file in a temporary folder, with the
// registry commands bound to a real dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/dispatch.hpp"
#include "../support/fixture_tree.hpp"
#include "app/runtime.hpp"
#include "projects/services.hpp"
#include "core/activity.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"

namespace th::test {

struct RegistryApp : CommandCalls<RegistryApp> {
    TempDir data;
    std::shared_ptr<AppState> st;
    std::unique_ptr<Dispatcher> d;

    RegistryApp() {
        auto conn = open_database(data.path() / "tarnikhub.sqlite");
        migrate(*conn, app::migration_steps());
        st = std::make_shared<AppState>(std::move(conn), data.path(), false);
        d = std::make_unique<Dispatcher>(st);
        projects::register_commands(d->registry());
    }
    ~RegistryApp() {
        d.reset();
        st->exec.shutdown();
    }

    std::vector<ActivityEntry> activity() {
        auto db = st->db.lock();
        return query_activity(db.conn(), 100, std::nullopt);
    }
    // The newest activity entry.
    ActivityEntry last_activity() {
        auto all = activity();
        EXPECT_FALSE(all.empty());
        return all.empty() ? ActivityEntry{} : all.front();
    }
    size_t activity_count() { return activity().size(); }

    void exec_sql(const std::string& sql) {
        auto db = st->db.lock();
        db->exec(sql);
    }
};

}  // namespace th::test
