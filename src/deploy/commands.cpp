/*
 * Registers the deploy commands on a registry: each handler reads its arguments, passes the work
 * to the deploy functions and returns JSON.
 */
#include "deploy/services.hpp"

#include "core/ids.hpp"
#include "core/state.hpp"

namespace th::deploy {

void register_commands(CommandRegistry& r, servers::SessionCache& sessions, DeployLimits limits) {
    // Both deploy handlers hold `sessions` by reference, so it must outlive them; `limits` is
    // copied.
    r.task("deploy_plan", [&sessions, limits](AppState& st, const Args& a) -> Json {
        std::string project_id = a.str("projectId");
        return run_deploy(st, sessions, project_id, new_uuid(), true, limits).to_json();
    });
    r.long_run("deploy_run", [&sessions, limits](AppState& st, const Args& a) -> Json {
        std::string project_id = a.str("projectId");
        return start_deploy(st, sessions, project_id, limits);
    });
    r.quick("deploys_list", [](AppState& st, const Args& a) -> Json {
        std::optional<std::string> project_id = a.opt_str("projectId");
        std::vector<DeployRecord> list;
        {
            // The inner block ends the lock before the JSON is built.
            auto db = st.db.lock();
            list = list_deploys(*db, project_id);
        }
        Json out = Json::array();
        for (const auto& d : list) out.push_back(d.to_json());
        return out;
    });
}

}  // namespace th::deploy
