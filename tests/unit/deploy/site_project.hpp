#pragma once
// A project whose folder deploys to a folder on the test server, for the tests of root's writes.
#include <filesystem>
#include <string>

#include "core/state.hpp"
#include "projects/discovery.hpp"

namespace th::test {

inline std::string site_project(AppState& st, const std::string& server, const std::filesystem::path& local,
                                const std::filesystem::path& site) {
    auto db = st.db.lock();
    projects::Project p = projects::insert_project(*db, {"site", local.string(), {}, "unknown", {}, false});
    p.deploy = DeployConfig{};
    p.deploy->server_id = server;
    p.deploy->remote_path = site.string();
    return projects::update_project(*db, p).id;
}

}  // namespace th::test
