#pragma once
// What the layers above may use of the deploy subsystem: where a project deploys to, the deploy
// itself (a plan, or a run with its record), the records of past runs and a project's local link hints.
#include "core/command_registry.hpp"
#include "deploy/config.hpp"
#include "deploy/hints.hpp"
#include "deploy/plan.hpp"
#include "deploy/run.hpp"
#include "deploy/store.hpp"

namespace th::deploy {

// deploy_plan, deploy_run and deploys_list, over the runtime's session cache.
void register_commands(CommandRegistry& r, servers::SessionCache& sessions, DeployLimits limits = {});

}  // namespace th::deploy
