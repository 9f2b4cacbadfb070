/*
 * Registers the file, backup and open-project commands with the dispatcher, each as a closure that
 * pulls its arguments out by key and hands them to a plain function. The disk work of the fs_
 * commands runs inside st.exec.blocking, and the closure then turns the result into JSON. Saves
 * and deletions also go to the activity log, and commands with nothing to report answer JSON null.
 */
#include "app/bind.hpp"
#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "core/state.hpp"
#include "projects/backups.hpp"
#include "projects/files.hpp"
#include "projects/open.hpp"
#include "projects/paths.hpp"
#include "projects/search.hpp"

namespace th::projects {

namespace {

Json entries_json(const std::vector<FileEntry>& entries) {
    Json arr = Json::array();
    for (const auto& e : entries) arr.push_back(e.to_json());
    return arr;
}

}  // namespace

// The blocking closures capture locals such as id and path by reference, so this code depends on
// st.exec.blocking finishing the work before it returns. A command that only queued its work would
// have to capture by value.
void bind_file_commands(Dispatcher& d) {
    d.bind("fs_list", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        return entries_json(st.exec.blocking([&] { return list_project_dir(st, id, path); }));
    });
    d.bind("fs_read", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        return st.exec.blocking([&] { return read_project_text(st, id, path); });
    });
    d.bind("fs_write", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        auto content = a.str("content");
        st.exec.blocking([&] { write_project_file(st, id, path, content); });
        // Comes after the write, so that a failure thrown from it skips the "Saved" entry.
        log_activity(st, "info", "files", "Saved " + path);
        return nullptr;
    });
    d.bind("fs_create", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        bool is_dir = a.boolean("isDir");
        st.exec.blocking([&] { create_project_entry(st, id, path, is_dir); });
        return nullptr;
    });
    d.bind("fs_rename", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto from = a.str("from");
        auto to = a.str("to");
        st.exec.blocking([&] { rename_project_entry(st, id, from, to); });
        return nullptr;
    });
    d.bind("fs_delete", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        st.exec.blocking([&] { delete_project_entry(st, id, path); });
        log_activity(st, "warning", "files", "Deleted " + path);
        return nullptr;
    });
    d.bind("fs_search", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto query = a.str("query");
        bool regex = a.boolean("regex");
        bool case_sensitive = a.boolean("caseSensitive");
        // The root is looked up before the blocking part, so the search closure needs only the
        // folder and not AppState.
        auto root = project_root(st, id);
        return search_hits_value(st.exec.blocking(
            [&] { return search_project_files(root, query, regex, case_sensitive, kMaxSearchHits); }));
    });
    d.bind("fs_all_files", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto root = project_root(st, id);
        Json arr = Json::array();
        // The list is a temporary that lives as long as this loop, so its strings can be moved
        // into the array instead of copied.
        for (auto& p : st.exec.blocking([&] { return list_project_files(root); })) arr.push_back(std::move(p));
        return arr;
    });
    d.bind("backups_list", [](AppState& st, const Args& a) -> Json {
        auto origin = a.str("origin");
        auto path = a.str("path");
        Json arr = Json::array();
        for (const auto& e : list_backups(st, origin, path)) arr.push_back(e.to_json());
        return arr;
    });
    d.bind("backup_read", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        return read_backup(st, id);
    });
    d.bind("project_open", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        auto with = a.str("with");
        // rel is read as an optional argument. The project key is "id" here, where the fs_
        // commands use "projectId".
        auto rel = a.opt_str("rel");
        open_project(st, id, with, rel);
        return nullptr;
    });
}

}  // namespace th::projects
