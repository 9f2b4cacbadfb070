/*
 * Connects command names to the code that manages projects, their files, backups and git. A
 * handler reads its arguments, does or delegates the work, and answers with JSON; several also
 * write an activity line once the work is done. The handlers that change the project registry are
 * written out here and lock the database in short inner blocks, leaving them before logging and
 * building the answer. The file, search and discovery handlers pass their work to st.exec.blocking
 * instead. register_commands ties it together and chooses for each name whether it is registered
 * as quick, task or long_run.
 */
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/details.hpp"
#include "projects/backups.hpp"
#include "projects/files.hpp"
#include "projects/git.hpp"
#include "projects/open.hpp"
#include "projects/paths.hpp"
#include "projects/scan.hpp"
#include "projects/search.hpp"
#include "projects/services.hpp"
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

// Reads the "items" argument of projects_add. A value that is not an array throws; an empty array
// gives an empty list, with which nothing is added.
std::vector<DiscoveredProject> read_items(const Json& j) {
    if (!j.is_array()) throw std::runtime_error(invalid_type_reason(j, "a sequence"));
    std::vector<DiscoveredProject> out;
    for (const auto& e : j) out.push_back(discovered_from_json(e));
    return out;
}

// The rows are copied out under the lock and turned into JSON after it is released.
Json projects_list(AppState& st, const Args&) {
    std::vector<Project> list;
    {
        auto db = st.db.lock();
        list = list_projects(db.conn());
    }
    return projects_json(list);
}

// The registered folders as this command starts. Commands of the registry run one at a time on the
// main thread, so none registers a folder between this and the caller's insert.
KnownFolders known_folders(AppState& st) {
    // The lock covers just the query. Both callers use this before they take the lock for their
    // own insert.
    std::vector<std::string> stored;
    {
        auto db = st.db.lock();
        stored = KnownFolders::stored_paths(db.conn());
    }
    return KnownFolders(stored);
}

// Adds discovered folders in two passes, first checking and then inserting, and answers with the
// projects that were really added; items skipped on the way are missing from the answer.
Json projects_add(AppState& st, const Args& a) {
    auto items = a.record<std::vector<DiscoveredProject>>("items", read_items);
    // Every item is checked before the first is stored: a refused one leaves the registry as it was.
    std::vector<DiscoveredProject*> folders;
    // `folders` keeps pointers into `items`, so `items` must not grow or shrink until the inserts
    // are done.
    for (auto& item : items) {
        check_full_path(item.path);
        // The normalized path replaces the given one, so the readability test, the duplicate
        // lookup and the insert work on the same spelling.
        item.path = normalize_folder_path(item.path);
        if (readable_folder(item.path)) folders.push_back(&item);  // a folder gone since discovery is skipped
    }
    KnownFolders known = known_folders(st);
    std::vector<Project> added;
    {
        auto db = st.db.lock();
        // Adding each stored path to `known` catches repeats inside one request: if two items name
        // the same new folder, the first is inserted and the second skipped.
        for (DiscoveredProject* item : folders) {
            if (known.find(item->path)) continue;
            added.push_back(insert_project(db.conn(), *item));
            known.add(item->path);
        }
    }
    std::string names;
    for (const auto& p : added) {
        if (!names.empty()) names += ", ";
        names += p.name;
    }
    // Logged even if every item was skipped, as "0 project(s) added" with no names.
    log_activity(st, "success", "projects", fmt::format("{} project(s) added", added.size()), names);
    return projects_json(added);
}

// Adds one folder chosen by its path. Unlike projects_add, which skips such items, it answers with
// an error when the folder is not readable or is already registered.
Json project_add_folder(AppState& st, const Args& a) {
    std::string given = a.str("path");
    check_full_path(given);
    std::string path = normalize_folder_path(given);
    if (!readable_folder(path)) throw error_code(codes::NOT_A_FOLDER);
    // Finding no stack does not stop the folder from being added: it is stored with platform
    // "unknown" and with stacks and markers left as a new item has them.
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
    // Another spelling of a registered folder names the project that has it, so the page can open it.
    if (auto existing = known_folders(st).find(path))
        throw *existing == path ? error_code(codes::ALREADY_EXISTS) : error_code(codes::ALREADY_EXISTS, *existing);
    // Declared outside the block so that the stored project outlives the lock and can be logged
    // and returned after it.
    Project project;
    {
        auto db = st.db.lock();
        project = insert_project(db.conn(), item);
    }
    log_activity(st, "success", "projects", fmt::format("Project added: {}", project.name), path);
    return project_to_json(project);
}

// Checks up to four path texts, the deploy pair just when deploy settings are present, before the
// database is touched; a refused one therefore leaves the stored project unchanged.
Json project_update(AppState& st, const Args& a) {
    Project input = a.record<Project>("project", project_from_json);
    for (const std::string* path : {&input.path, &input.remote_path}) check_path_text(*path);
    if (input.deploy)
        for (const std::string* path : {&input.deploy->remote_path, &input.deploy->local_subdir}) check_path_text(*path);
    Project saved;
    {
        auto db = st.db.lock();
        // The log line and the answer use what update_project returns, not the input the caller
        // sent.
        saved = update_project(db.conn(), input);
    }
    log_activity(st, "info", "projects", fmt::format("Project updated: {}", saved.name));
    return project_to_json(saved);
}

// Deletes rows of the projects table by id and touches no folder on disk. An id without a row
// deletes nothing and is no error.
Json projects_remove(AppState& st, const Args& a) {
    auto ids = a.str_list("ids");
    {
        auto db = st.db.lock();
        SQLite::Statement del(db.conn(), "DELETE FROM projects WHERE id=?1");
        for (const auto& id : ids) {
            // One prepared statement serves all the ids; SQLite refuses new bindings on a
            // statement that has been stepped until it is reset.
            del.reset();
            del.bind(1, id);
            del.exec();
        }
    }
    log_activity(st, "warning", "projects",
                 fmt::format("{} project(s) removed from list (files untouched)", ids.size()));
    return nullptr;
}

// Ties a project to a server, or unties it, with an optional path on that server.
Json project_pin(AppState& st, const Args& a) {
    std::string project_id = a.str("projectId");
    auto server_id = a.opt_str("serverId");
    std::string remote_path = a.str("remotePath");

    // Outer blanks are dropped before the checks: " /srv/app " is kept as "/srv/app", and
    // "srv/app" is refused for lacking the leading slash. A blank text becomes empty, skips both
    // checks and is passed on as an unknown path.
    std::string path(trim_unicode(remote_path));
    if (!path.empty()) {
        ensure_single_line(path, "remote path");
        if (path[0] != '/') throw error_code(codes::REMOTE_PATH_ABSOLUTE);
    }
    Project saved;
    {
        auto db = st.db.lock();
        saved = pin_project(db.conn(), project_id, server_id, path);
    }
    // The stored project decides which line is logged: with a server it counts as pinned, without
    // one as unpinned.
    if (saved.server_id)
        log_activity(st, "info", "projects",
                     fmt::format("Project {} pinned to server ({})", saved.name, path.empty() ? "path unknown" : path));
    else
        log_activity(st, "info", "projects", fmt::format("Project {} unpinned", saved.name));
    return project_to_json(saved);
}

Json project_get(AppState& st, const Args& a) { return project_details(st, a.str("id")); }

// Looks for projects below the given folders and returns them without registering any;
// projects_add does that with the items chosen.
Json projects_discover(AppState& st, const Args& a) {
    auto folders = a.str_list("folders");
    auto depth = a.opt_unsigned("depth");
    std::optional<int64_t> wanted;
    // The cap is applied while the number is still unsigned, so a huge value such as 2^63 becomes
    // 8 and not a negative depth. With no depth given, `wanted` stays empty and discovery_depth
    // settles the limit.
    if (depth) wanted = int64_t(std::min<uint64_t>(*depth, 8));
    int limit = discovery_depth(wanted);
    // The lambda borrows `folders` from this frame, which works because the call hands back the
    // finished result before the function goes on.
    auto found = st.exec.blocking([&st, &folders, limit] { return discover_projects(st, folders, limit); });
    Json out = Json::array();
    for (const auto& d : found) out.push_back(discovered_to_json(d));
    return out;
}


Json entries_json(const std::vector<FileEntry>& entries) {
    Json arr = Json::array();
    for (const auto& e : entries) arr.push_back(e.to_json());
    return arr;
}

}  // namespace

// The names are what callers send, so renaming one here breaks them. The explicit Json return type
// on the lambdas matters where they return nullptr: without it the result would be a
// std::nullptr_t and not a Json value.
void register_commands(CommandRegistry& r) {
    r.quick("projects_list", projects_list);
    r.quick("projects_add", projects_add);
    r.quick("project_add_folder", project_add_folder);
    r.quick("project_update", project_update);
    r.quick("projects_remove", projects_remove);
    r.quick("project_pin", project_pin);
    r.task("project_get", project_get);
    r.task("projects_discover", projects_discover);

    // Hands the ids straight to the scan without going through st.exec.blocking here, unlike the
    // fs_ commands below.
    r.task("projects_scan", [](AppState& st, const Args& a) {
        std::vector<std::string> ids = a.str_list("ids");
        return projects_scan(st, ids);
    });

    r.task("fs_list", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        return entries_json(st.exec.blocking([&] { return list_project_dir(st, id, path); }));
    });
    r.task("fs_read", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        return st.exec.blocking([&] { return read_project_text(st, id, path); });
    });
    // Path and content are copied out of the arguments first, and the activity line comes after
    // the write has returned, so it does not announce a save still under way.
    r.task("fs_write", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        auto content = a.str("content");
        st.exec.blocking([&] { write_project_file(st, id, path, content); });
        log_activity(st, "info", "files", "Saved " + path);
        return nullptr;
    });
    // Creates a folder when isDir is true and a file otherwise. Neither this nor fs_rename writes
    // an activity line here, while fs_write and fs_delete do.
    r.task("fs_create", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        bool is_dir = a.boolean("isDir");
        st.exec.blocking([&] { create_project_entry(st, id, path, is_dir); });
        return nullptr;
    });
    r.task("fs_rename", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto from = a.str("from");
        auto to = a.str("to");
        st.exec.blocking([&] { rename_project_entry(st, id, from, to); });
        return nullptr;
    });
    // The path is logged as the caller gave it, once the deletion has returned.
    r.task("fs_delete", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        st.exec.blocking([&] { delete_project_entry(st, id, path); });
        log_activity(st, "warning", "files", "Deleted " + path);
        return nullptr;
    });
    // The project's root is looked up before the blocking part, so the search itself works from a
    // plain path and does not need the project id. kMaxSearchHits is passed along as the limit on
    // hits.
    r.task("fs_search", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto query = a.str("query");
        bool regex = a.boolean("regex");
        bool case_sensitive = a.boolean("caseSensitive");
        auto root = project_root(st, id);
        return search_hits_value(st.exec.blocking(
            [&] { return search_project_files(root, query, regex, case_sensitive, kMaxSearchHits); }));
    });
    // The returned list lives until the loop ends, so its paths can be moved into the JSON array
    // without copying them.
    r.task("fs_all_files", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto root = project_root(st, id);
        Json arr = Json::array();
        for (auto& p : st.exec.blocking([&] { return list_project_files(root); })) arr.push_back(std::move(p));
        return arr;
    });
    // The origin must be spelled as it was stored: copies of a local project's files are found
    // under "local:<projectId>", not under the folder name "local_<projectId>".
    r.quick("backups_list", [](AppState& st, const Args& a) -> Json {
        auto origin = a.str("origin");
        auto path = a.str("path");
        Json arr = Json::array();
        for (const auto& e : list_backups(st, origin, path)) arr.push_back(e.to_json());
        return arr;
    });
    // Takes the `id` from a backups_list entry, which is the row's id and not the uuid at the
    // start of the copy's file name.
    r.quick("backup_read", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        return read_backup(st, id);
    });
    // `rel` may be left out; it is then passed on as an empty optional and not as an empty text.
    r.task("project_open", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        auto with = a.str("with");
        auto rel = a.opt_str("rel");
        open_project(st, id, with, rel);
        return nullptr;
    });

    r.task("git_status", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        return git_status(st, id);
    });
    r.task("git_log", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        // Read as 64 bits and then held to 32: 4294967295 passes, while 4294967296 is refused as
        // an invalid argument with the number quoted in the message.
        uint64_t limit = a.unsigned_integer("limit");
        if (limit > UINT32_MAX)
            throw InvalidArgs{a.invalid_text("limit", "invalid value: integer `" + std::to_string(limit) + "`, expected u32")};
        return git_log(st, id, limit);
    });
    r.task("git_branches", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        return git_branches(st, id);
    });
    r.task("git_diff", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        bool staged = a.boolean("staged");
        return git_diff(st, id, path, staged);
    });
    // The message and the list of paths go to git_commit as given; an empty list is not refused
    // here.
    r.task("git_commit", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto message = a.str("message");
        auto paths = a.str_list("paths");
        return git_commit(st, id, message, paths);
    });
    // The one command registered with long_run; the other git commands are tasks. `op` is passed
    // on unchecked, with `arg` left empty when the caller sends none.
    r.long_run("git_op", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto op = a.str("op");
        auto arg = a.opt_str("arg");
        return git_op(st, id, op, arg);
    });
}

}  // namespace th::projects
