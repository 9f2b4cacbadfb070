/*
 * Scans projects one after another: projects_scan runs scan_project for each id through
 * st.exec.blocking, with a progress event before and after. scan_project looks the project up,
 * analyses its folder, then writes the outcome. The database is locked in two separate scopes, for
 * the lookup and for the writes, so this code holds no lock during the analysis. An error in one
 * project becomes text in its closing event and the loop goes on.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "projects/analysis.hpp"
#include "projects/scan.hpp"
#include "projects/store.hpp"

namespace th::projects {

std::optional<std::string> json_string_value(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

Json scan_progress_json(const ScanProgress& p) {
    Json j = Json::object();
    j["projectId"] = p.project_id;
    j["index"] = p.index;
    j["total"] = p.total;
    j["done"] = p.done;
    j["error"] = p.error ? Json(*p.error) : Json(nullptr);
    return j;
}

void emit_scan_progress(AppState& st, const ScanProgress& p) {
    try {
        st.events.emit("scan-progress", scan_progress_json(p));
    } catch (...) {
        // Emitting is fire-and-forget.
    }
}

void scan_project(AppState& st, const std::string& id) {
    Project project;
    try {
        auto db = st.db.lock();
        project = get_project(*db, id);
    } catch (...) {
        throw current_exception_as_app_error();
    }

    struct stat sb;
    // stat follows links, so a link to a folder passes. Nothing has been written at this point, so
    // a missing folder leaves earlier scans and the project's row as they were.
    if (::stat(project.path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) throw error_code(codes::FOLDER_MISSING);

    ScanResult result = analyze_folder(project.path);
    Json stacks = Json::array();
    if (result.contains("stacks") && result["stacks"].is_array())
        for (const auto& s : result["stacks"])
            if (auto text = json_string_value(s)) stacks.push_back(*text);
    // A missing key gives null, which is no string, so it ends as "unknown" just like a value of
    // another type.
    std::string platform = json_string_value(result.value("platform", Json())).value_or("unknown");
    // Bytes that are not UTF-8 are replaced; the default handler would throw on them.
    std::string data = result.dump(-1, ' ', false, Json::error_handler_t::replace);

    try {
        auto db = st.db.lock();
        std::string scan_id = new_uuid();
        std::string created = now_rfc3339();
        SQLite::Statement ins(*db, "INSERT INTO scans (id,project_id,created_at,data) VALUES (?1,?2,?3,?4)");
        ins.bind(1, scan_id);
        ins.bind(2, id);
        ins.bind(3, created);
        ins.bind(4, data);
        ins.exec();
        // Runs after the insert so that the new row counts: with ten stored, the insert makes
        // eleven and the one with the smallest created_at goes.
        SQLite::Statement prune(*db,
                                "DELETE FROM scans WHERE project_id=?1 AND id NOT IN (SELECT id FROM scans WHERE "
                                "project_id=?1 ORDER BY created_at DESC LIMIT 10)");
        prune.bind(1, id);
        prune.exec();
        SQLite::Statement upd(*db, "UPDATE projects SET stacks=?2, platform=?3, last_scan_at=?4 WHERE id=?1");
        upd.bind(1, id);
        upd.bind(2, stacks.dump());
        upd.bind(3, platform);
        upd.bind(4, now_rfc3339());
        upd.exec();
    } catch (...) {
        throw current_exception_as_app_error();
    }
}

Json projects_scan(AppState& st, const std::vector<std::string>& ids) {
    const std::uint64_t total = ids.size();
    std::uint64_t ok = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        // The index starts at zero: three ids give 0, 1 and 2 with a total of 3.
        emit_scan_progress(st, ScanProgress{id, i, total, false, std::nullopt});
        std::optional<std::string> error;
        try {
            // The job gets its own copy of the id; the walk, git and the writes run on the blocking pool.
            st.exec.blocking([&st, id_copy = id] { scan_project(st, id_copy); });
            ++ok;
        } catch (const AppError& e) {
            error = fmt_app_error(e);
        } catch (...) {
            error = fmt_app_error(current_exception_as_app_error());
        }
        emit_scan_progress(st, ScanProgress{id, i, total, true, error});
    }
    log_activity(st, "success", "scan", fmt::format("Scanned {}/{} project(s)", ok, total));
    return Json(ok);
}

}  // namespace th::projects
