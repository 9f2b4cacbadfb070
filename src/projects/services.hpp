#pragma once
// What the layers above may use of the projects subsystem.
#include <vector>

#include "core/command_registry.hpp"
#include "core/migrations.hpp"
#include "projects/backups.hpp"
#include "projects/category.hpp"
#include "projects/deploy_config.hpp"
#include "projects/details.hpp"
#include "projects/files.hpp"
#include "projects/git_run.hpp"
#include "projects/paths.hpp"
#include "projects/search.hpp"
#include "projects/store.hpp"

namespace th {
struct AppState;
}

namespace th::projects {

// The project registry, scans, files, backups, git and opening a project in another program.
void register_commands(CommandRegistry& r);

// The data steps of the schema migration that need the project records: the pin copied out of the
// deploy settings and the category filled in from the folder path.
std::vector<MigrationStep> migration_steps();

// At start-up: removes what saves cut short leave behind (backup copies no database row names, our
// temporary files beside their targets), so they neither pile up nor keep old contents around.
void sweep_orphan_backups(AppState& st);

}  // namespace th::projects
