#include <SQLiteCpp/Statement.h>

#include "projects/category.hpp"
#include "projects/deploy_config.hpp"
#include "projects/services.hpp"

namespace th::projects {

namespace {

// Copies each project's pin out of its deploy settings. It covers every row still without a pin, so
// a run that stopped after adding the column is completed by the next one.
void copy_pins(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT id, deploy FROM projects WHERE deploy IS NOT NULL AND server_id IS NULL");
    for (const auto& [id, deploy] : collect_text_pairs(q)) {
        auto cfg = deploy_config_from_column(deploy);
        if (!cfg || cfg->server_id.empty()) continue;
        SQLite::Statement u(db, "UPDATE projects SET server_id=?2, remote_path=?3 WHERE id=?1");
        u.bind(1, id);
        u.bind(2, cfg->server_id);
        u.bind(3, cfg->remote_path);
        u.exec();
    }
}

void fill_categories(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT id, path FROM projects WHERE category=''");
    for (const auto& [id, path] : collect_text_pairs(q)) {
        std::string category = category_from_path(path);
        if (category.empty()) continue;
        SQLite::Statement u(db, "UPDATE projects SET category=?2 WHERE id=?1");
        u.bind(1, id);
        u.bind(2, category);
        u.exec();
    }
}

}  // namespace

std::vector<MigrationStep> migration_steps() {
    return {{2, copy_pins}, {3, fill_categories}};
}

}  // namespace th::projects
