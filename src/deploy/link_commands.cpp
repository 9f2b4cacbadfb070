// The commands that tie projects to servers: where each project lives on a server, and what runs it.
#include <fmt/format.h>

#include <algorithm>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "deploy/services.hpp"

namespace th::deploy {
namespace {

// Returns a copy read under the database lock, so callers can go on to slow remote work with the
// lock released. A project with no server id, or an empty one, throws NOT_PINNED, which is why
// callers may dereference `server_id` unchecked.
projects::Project pinned_project(AppState& st, const std::string& id) {
    projects::Project p;
    {
        auto db = st.db.lock();
        p = projects::get_project(*db, id);
    }
    if (!p.server_id || p.server_id->empty()) throw error_code(codes::NOT_PINNED);
    return p;
}

// One scan serves all projects: each is scored against the same candidates, its result is stored,
// and the matches come back highest score first.
Json server_detect_projects(AppState& st, servers::SessionCache& sessions, LinkHintCache& cache, const std::string& id,
                            const LinkLimits& limits) {
    auto session = sessions.get_or_connect(st, id);
    std::vector<projects::Project> all;
    {
        // The lock ends with this block because store_remote_match takes it again for each project
        // below.
        auto db = st.db.lock();
        all = projects::list_projects(*db);
    }
    // The folders of the projects pinned to this server are looked at in the scan's own check run.
    std::vector<std::string> pinned;
    // Maps a project's index to its slot in `pinned`. With projects 0 and 2 pinned here out of
    // three, it holds 0, nothing, 1, so the scan's answers can be traced back to their projects.
    std::vector<std::optional<std::size_t>> pinned_at(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].server_id == id && !all[i].remote_path.empty()) {
            pinned_at[i] = pinned.size();
            pinned.push_back(all[i].remote_path);
        }
    RemoteScan scan = scan_remote_projects(st, cache, session, all, limits, pinned);
    std::vector<RemoteMatch> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& p = all[i];
        std::optional<bool> exists;
        if (pinned_at[i]) {
            const auto& answer = scan.pinned_dirs.at(*pinned_at[i]);
            // When the scan's check run gave no answer for this folder, it is asked about again
            // with a command of its own.
            exists = answer ? *answer : remote_dir_exists(session, p.remote_path, limits);
        }
        RemoteMatch m = score_project_location(p, scan.hints[i], scan.evidence[i], scan.candidates, session->server, exists);
        // The status stays empty when nothing was found for a project that isn't pinned to this
        // server, so it is neither stored nor listed.
        if (m.status.empty()) continue;
        // Must come before the move into `kept`: storing an applied match also sets its pinned
        // server id, which the JSON reports.
        store_remote_match(st, id, p, m);
        kept.push_back(std::move(m));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const RemoteMatch& a, const RemoteMatch& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.project_name < b.project_name;
    });
    std::vector<std::string> lines;
    for (const auto& m : kept)
        if (m.status == "applied") lines.push_back(fmt::format("{} → {}", m.project_name, m.remote_path));
    if (!lines.empty())
        log_activity(st, "success", "projects",
                     fmt::format("[{}] detected {} project path(s)", session->server.name, lines.size()),
                     fmt::format("{}", fmt::join(lines, "\n")));
    Json out = Json::array();
    for (const auto& m : kept) out.push_back(m.to_json());
    return out;
}

// Only a newly applied path is logged; a confirmed, suggested or missing one just goes back to the
// caller.
Json project_detect_remote(AppState& st, servers::SessionCache& sessions, LinkHintCache& cache, const std::string& id,
                           const LinkLimits& limits) {
    projects::Project p = pinned_project(st, id);
    auto session = sessions.get_or_connect(st, *p.server_id);
    RemoteMatch m = detect_project_remote(st, cache, session, id, limits).first;
    if (m.status == "applied")
        log_activity(st, "success", "projects",
                     fmt::format("{}: detected {} on {}", p.name, m.remote_path, session->server.name), "");
    return m.to_json();
}

// Detects the location first, then looks for services in the folders that gives, and returns both
// with the managed list.
Json project_services(AppState& st, servers::SessionCache& sessions, LinkHintCache& cache, const std::string& id,
                      const LinkLimits& limits) {
    projects::Project p = pinned_project(st, id);
    auto session = sessions.get_or_connect(st, *p.server_id);
    auto [match, evidence] = detect_project_remote(st, cache, session, id, limits);

    std::string base = p.remote_path;
    // `p` was read before detection, so a path pinned just now is only in `match`. A merely
    // suggested path is not taken as the base.
    if (base.empty() && match.status == "applied") base = match.remote_path;
    std::vector<std::string> roots;
    if (!base.empty()) roots.push_back(base);
    // The base stays first, and evidence roots follow in their own order without repeats.
    for (const auto& r : evidence.roots)
        if (std::find(roots.begin(), roots.end(), r.path) == roots.end()) roots.push_back(r.path);

    std::vector<DetectedService> found = detect_project_services(session, roots, evidence, limits);
    // Runs before the managed list is read, so that whatever it records is already in this answer.
    ensure_managed_services(st, *p.server_id, p.id, found);
    std::vector<servers::ManagedService> managed;
    {
        auto db = st.db.lock();
        managed = project_managed_services(*db, p.id);
    }

    Json out = Json::object();
    // Set up as an array first, so that finding nothing gives [] and not a missing key.
    out["detected"] = Json::array();
    for (const auto& f : found) out["detected"].push_back(f.to_json());
    out["extra"] = evidence.extra;
    out["managed"] = Json::array();
    for (const auto& s : managed) out["managed"].push_back(s.to_json());
    out["match"] = match.to_json();
    out["remotePath"] = base;
    out["roots"] = roots;
    out["serverId"] = *p.server_id;
    return out;
}

}  // namespace

// The handlers keep references to `sessions` and `cache`, so both must outlive the registry;
// `limits` is copied into each.
void register_link_commands(CommandRegistry& r, servers::SessionCache& sessions, LinkHintCache& cache, LinkLimits limits) {
    r.task("server_detect_projects", [&sessions, &cache, limits](AppState& st, const Args& a) -> Json {
        return server_detect_projects(st, sessions, cache, a.str("id"), limits);
    });
    r.task("project_detect_remote", [&sessions, &cache, limits](AppState& st, const Args& a) -> Json {
        return project_detect_remote(st, sessions, cache, a.str("projectId"), limits);
    });
    r.task("project_services", [&sessions, &cache, limits](AppState& st, const Args& a) -> Json {
        return project_services(st, sessions, cache, a.str("projectId"), limits);
    });
}

}  // namespace th::deploy
