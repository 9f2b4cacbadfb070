#pragma once
// What the layers above may use of the deploy subsystem: where a project deploys to, the deploy
// itself (a plan, or a run with its record), the records of past runs, a project's local link hints,
// where the projects live on a server and what runs them there.
#include "core/command_registry.hpp"
#include "deploy/config.hpp"
#include "deploy/hints.hpp"
#include "deploy/location.hpp"
#include "deploy/plan.hpp"
#include "deploy/remote_scan.hpp"
#include "deploy/run.hpp"
#include "deploy/services_detect.hpp"
#include "deploy/store.hpp"

namespace th::deploy {

// deploy_plan, deploy_run and deploys_list, over the runtime's session cache.
void register_commands(CommandRegistry& r, servers::SessionCache& sessions, DeployLimits limits = {});
// Owes what each note of a deploy run in the data folder names (a program killed in the middle of a
// run leaves them) to the next connection to its server, where it goes as a cut run's leftovers go:
// the same account on the same server only (host, port, user and host key as noted), never through a
// link. A note that names anything but the program's own names is dropped. A folder of notes that is
// a link, or no folder of the program's user, is left alone, and the activity log says so.
void owe_noted_leftovers(AppState& st, servers::SessionCache& sessions, std::chrono::milliseconds limit);
// server_detect_projects, project_detect_remote and project_services, over the session cache and the
// link hint cache.
void register_link_commands(CommandRegistry& r, servers::SessionCache& sessions, LinkHintCache& cache,
                            LinkLimits limits = {});

}  // namespace th::deploy
