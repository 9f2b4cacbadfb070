#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/bind.hpp"
#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/details.hpp"
#include "projects/discovery.hpp"
#include "projects/stack.hpp"
#include "projects/store.hpp"

namespace th::projects {

namespace fs = std::filesystem;

namespace {

Json projects_json(const std::vector<Project>& list) {
    Json a = Json::array();
    for (const auto& p : list) a.push_back(project_to_json(p));
    return a;
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::vector<DiscoveredProject> read_items(const Json& j) {
    if (!j.is_array()) throw std::runtime_error(invalid_type_reason(j, "a sequence"));
    std::vector<DiscoveredProject> out;
    for (const auto& e : j) out.push_back(discovered_from_json(e));
    return out;
}

Json projects_list(AppState& st, const Args&) {
    std::vector<Project> list;
    {
        auto db = st.db.lock();
        list = list_projects(db.conn());
    }
    return projects_json(list);
}

Json projects_add(AppState& st, const Args& a) {
    auto items = a.record<std::vector<DiscoveredProject>>("items", read_items);
    std::vector<Project> added;
    {
        auto db = st.db.lock();
        for (const auto& item : items) {
            if (!is_folder(item.path)) continue;
            if (already_added(db.conn(), item.path)) continue;
            added.push_back(insert_project(db.conn(), item));
        }
    }
    std::string names;
    for (const auto& p : added) {
        if (!names.empty()) names += ", ";
        names += p.name;
    }
    log_activity(st, "success", "projects", fmt::format("{} project(s) added", added.size()), names);
    return projects_json(added);
}

Json project_add_folder(AppState& st, const Args& a) {
    std::string path = a.str("path");
    if (!is_folder(path)) throw error_msg("NOT_A_FOLDER");
    auto info = detect_stack(path);
    DiscoveredProject item;
    item.name = folder_display_name(path);
    item.path = path;
    if (info) {
        item.stacks = info->stacks;
        item.platform = info->platform;
        item.markers = info->markers;
    } else {
        item.platform = "unknown";
    }
    Project project;
    {
        auto db = st.db.lock();
        if (already_added(db.conn(), path)) throw error_msg("ALREADY_EXISTS");
        project = insert_project(db.conn(), item);
    }
    log_activity(st, "success", "projects", fmt::format("Project added: {}", project.name), path);
    return project_to_json(project);
}

Json project_update(AppState& st, const Args& a) {
    Project input = a.record<Project>("project", project_from_json);
    Project saved;
    {
        auto db = st.db.lock();
        saved = update_project(db.conn(), input);
    }
    log_activity(st, "info", "projects", fmt::format("Project updated: {}", saved.name));
    return project_to_json(saved);
}

Json projects_remove(AppState& st, const Args& a) {
    auto ids = a.str_list("ids");
    {
        auto db = st.db.lock();
        try {
            SQLite::Statement del(db.conn(), "DELETE FROM projects WHERE id=?1");
            for (const auto& id : ids) {
                del.reset();
                del.bind(1, id);
                del.exec();
            }
        } catch (const SQLite::Exception& e) {
            throw AppError::db(e.what());
        }
    }
    log_activity(st, "warning", "projects",
                 fmt::format("{} project(s) removed from list (files untouched)", ids.size()));
    return nullptr;
}

Json project_pin(AppState& st, const Args& a) {
    std::string project_id = a.str("projectId");
    auto server_id = a.opt_str("serverId");
    std::string remote_path = a.str("remotePath");

    std::string path(trim_unicode(remote_path));
    if (!path.empty()) {
        ensure_single_line(path, "remote path");
        if (path[0] != '/') throw error_msg("REMOTE_PATH_ABSOLUTE");
    }
    Project saved;
    {
        auto db = st.db.lock();
        saved = pin_project(db.conn(), project_id, server_id, path);
    }
    if (saved.server_id)
        log_activity(st, "info", "projects",
                     fmt::format("Project {} pinned to server ({})", saved.name, path.empty() ? "path unknown" : path));
    else
        log_activity(st, "info", "projects", fmt::format("Project {} unpinned", saved.name));
    return project_to_json(saved);
}

Json project_get(AppState& st, const Args& a) { return project_details(st, a.str("id")); }

Json projects_discover(AppState& st, const Args& a) {
    auto folders = a.str_list("folders");
    auto depth = a.opt_unsigned("depth");
    std::optional<int64_t> wanted;
    if (depth) wanted = int64_t(std::min<uint64_t>(*depth, 8));
    int limit = discovery_depth(wanted);
    auto found = st.exec.blocking([&st, &folders, limit] { return discover_projects(st, folders, limit); });
    Json out = Json::array();
    for (const auto& d : found) out.push_back(discovered_to_json(d));
    return out;
}

}  // namespace

void bind_registry_commands(Dispatcher& d) {
    d.bind("projects_list", projects_list);
    d.bind("projects_add", projects_add);
    d.bind("project_add_folder", project_add_folder);
    d.bind("project_update", project_update);
    d.bind("projects_remove", projects_remove);
    d.bind("project_pin", project_pin);
    d.bind("project_get", project_get);
    d.bind("projects_discover", projects_discover);
}

}  // namespace th::projects
