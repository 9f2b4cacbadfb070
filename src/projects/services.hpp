#pragma once
// What the layers above may use of the projects subsystem.
#include <vector>

#include "core/command_registry.hpp"
#include "core/migrations.hpp"
#include "projects/category.hpp"
#include "projects/deploy_config.hpp"
#include "projects/details.hpp"
#include "projects/paths.hpp"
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

// At start-up: removes backup copies that no database row names (a save cut short between writing
// the copy and recording it), so they neither pile up nor keep old contents around.
void sweep_orphan_backups(AppState& st);
// At start-up: removes the temporary files of saves cut short inside project folders (only those the
// program noted it was writing, reached without following links).
void sweep_stale_saves(AppState& st);

}  // namespace th::projects
