/*
 * Decides where a project lives on a server by weighing folders found there against what is known
 * of the project locally. Candidates are judged by git URL, name or folder name, then set against
 * the roots that running services point to, and the outcome becomes a status with a score and
 * alternatives. The scoring itself touches neither server nor database; detect_project_remote
 * gathers its input for one project and store_remote_match writes the result. An empty status
 * means there is nothing to report, and callers must handle it before storing.
 */
#include "deploy/location.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace th::deploy {
namespace {

bool slug_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t slashes(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')); }

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Trims whitespace before slashes, so "/var/www/ " gives "/var/www". A lone "/" becomes empty.
std::string without_trailing_slashes(std::string_view s) {
    s = trim_unicode(s);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Json RemoteMatch::to_json() const {
    return Json{{"projectId", project_id},
                {"projectName", project_name},
                {"remotePath", remote_path},
                {"score", score},
                {"reason", reason},
                {"status", status},
                {"alternatives", alternatives},
                {"pinnedServerId", pinned_server_id ? Json(*pinned_server_id) : Json(nullptr)},
                {"services", services},
                {"extra", extra}};
}

// Keeps only the ASCII letters and digits of the last path segment, in lower case: "@acme/My-App"
// becomes "myapp". A name without any, or a path ending in a slash, gives an empty string, which
// callers must not treat as a match.
std::string normalize_name(std::string_view s) {
    std::size_t slash = s.rfind('/');
    if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
    std::string out;
    for (char c : s)
        if (slug_alnum(c)) out += lower(c);
    return out;
}

std::string normalize_git_url(std::string_view url) {
    std::string t(trim_unicode(url));
    for (auto& c : t) c = lower(c);
    for (std::string_view p : {"https://", "http://", "ssh://", "git://", "git+ssh://"})
        if (t.starts_with(p)) t.erase(0, p.size());
    // User info goes before the colon is looked for; otherwise the colon in "user:password@host"
    // would be taken for the end of the host.
    if (auto at = t.find('@'); at != std::string::npos) t.erase(0, at + 1);
    if (auto colon = t.find(':'); colon != std::string::npos) {
        std::string host = t.substr(0, colon), rest = t.substr(colon + 1);
        // Digits followed by a slash after the colon are dropped as a port: "22/team/app" leaves
        // "team/app".
        if (!rest.empty() && is_digit(rest.front()) && rest.find('/') != std::string::npos) rest.erase(0, rest.find('/') + 1);
        t = host + "/" + rest;
    }
    while (!t.empty() && t.back() == '/') t.pop_back();
    while (t.ends_with(".git")) t.resize(t.size() - 4);
    return t;
}

// Tries the strongest sign first and returns at the first hit: git URL 100, name 80, folder 60,
// the last two plus 5 when the candidate is running. The bonus never lifts a weaker kind over a
// stronger one (65 < 80, 85 < 100). The judgement points at `c`, so the candidate list must
// outlive it.
std::optional<Judgement> compare_candidate(const LocalHints& hints, const std::string& project_name,
                                           const RemoteCandidate& c) {
    if (hints.git_url && !hints.git_url->empty() && c.git_url &&
        normalize_git_url(*hints.git_url) == normalize_git_url(*c.git_url))
        return Judgement{&c, 100, "git"};
    const std::uint8_t bonus = c.running ? 5 : 0;
    std::vector<std::string> names;
    // Names that shrink to fewer than two characters are left out, as they would match too easily.
    // This also keeps an empty candidate name from matching below.
    for (const auto& n : hints.names)
        if (auto v = normalize_name(n); v.size() >= 2) names.push_back(v);
    for (const auto& n : c.names)
        if (contains(names, normalize_name(n))) return Judgement{&c, static_cast<std::uint8_t>(80 + bonus), "name"};
    std::string folder = normalize_name(c.dir);
    if (!folder.empty() && (folder == normalize_name(hints.folder) || folder == normalize_name(project_name)))
        return Judgement{&c, static_cast<std::uint8_t>(60 + bonus), "folder"};
    return std::nullopt;
}

// Builds the path proposed when nothing was found. A default path that is empty or not absolute is
// replaced by /var/www; "Café App" under it gives "/var/www/caf--app", as "é" and the space each
// become one dash.
std::string default_remote_path(std::string_view default_path, std::string_view project_name) {
    std::string base = without_trailing_slashes(default_path);
    if (base.empty() || !base.starts_with('/')) base = "/var/www";
    std::string slug;
    for (char c : project_name) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // one "-" per character, not per byte
        slug += slug_alnum(c) || c == '.' || c == '_' || c == '-' ? lower(c) : '-';
    }
    std::size_t a = slug.find_first_not_of('-');
    slug = a == std::string::npos ? std::string() : slug.substr(a, slug.find_last_not_of('-') - a + 1);
    return base + "/" + slug;
}

// Picks a folder from the best candidate and the heaviest evidence root, then derives the status
// from that and the project's pin. `dir_exists` matters only for a project pinned to this server
// with a path; an empty value counts as not confirmed there.
RemoteMatch score_project_location(const projects::Project& project, const LocalHints& hints,
                                   const RemoteEvidence& evidence, const std::vector<RemoteCandidate>& candidates,
                                   const Server& server, std::optional<bool> dir_exists) {
    std::vector<Judgement> judged;
    for (const auto& c : candidates)
        if (auto j = compare_candidate(hints, project.name, c)) judged.push_back(std::move(*j));
    // On equal scores the shallower folder wins, so "/srv/app" comes before "/srv/app/current";
    // further ties keep scan order. `best` points into this vector, which must not change
    // afterwards.
    std::stable_sort(judged.begin(), judged.end(), [](const Judgement& a, const Judgement& b) {
        if (a.score != b.score) return a.score > b.score;
        return slashes(a.candidate->dir) < slashes(b.candidate->dir);
    });
    std::vector<std::string> alternatives;
    const Judgement* best = judged.empty() ? nullptr : &judged.front();
    if (best)
        for (std::size_t i = 1; i < judged.size() && alternatives.size() < 5; ++i) {
            const std::string& d = judged[i].candidate->dir;
            // Folders inside the best one are part of the same find and are not offered as
            // alternatives. The limit of five covers this loop only; roots are added later
            // regardless.
            if (!d.starts_with(best->candidate->dir + "/")) alternatives.push_back(d);
        }

    const EvidenceRoot* root = nullptr;
    // The heaviest root wins; at equal weight the shorter path does, and at equal length the later
    // one.
    for (const auto& r : evidence.roots)
        if (!root || r.weight > root->weight || (r.weight == root->weight && r.path.size() <= root->path.size()))
            root = &r;
    const std::uint8_t hint_score = root && root->weight >= 3 ? 90 : 75;

    std::string detected, reason;
    std::uint8_t score = 0;
    if (!best && root) {
        detected = root->path, score = hint_score, reason = "hints";
    } else if (best && !root) {
        detected = best->candidate->dir, score = best->score, reason = best->reason;
    } else if (best && root) {
        const std::string& dir = best->candidate->dir;
        // A git or name match beats the root, which is kept as first alternative. A folder-name
        // match (60 or 65) loses to a differing root, but when both name the same folder the score
        // rises to 90.
        if (best->score >= 80) {
            detected = dir, score = std::max<std::uint8_t>(best->score, 90), reason = best->reason;
            if (root->path != dir) alternatives.insert(alternatives.begin(), root->path);
        } else if (root->path != dir) {
            detected = root->path, score = hint_score, reason = "hints";
            alternatives.insert(alternatives.begin(), dir);
        } else {
            detected = dir, score = std::max<std::uint8_t>(best->score, 90), reason = best->reason;
        }
    }
    for (const auto& r : evidence.roots)
        if (r.path != detected && !contains(alternatives, r.path)) alternatives.push_back(r.path);

    RemoteMatch m;
    m.project_id = project.id;
    m.project_name = project.name;
    m.pinned_server_id = project.server_id;
    m.alternatives = std::move(alternatives);
    for (const auto* list : {&evidence.units, &evidence.containers, &evidence.processes})
        m.services.insert(m.services.end(), list->begin(), list->end());
    m.extra = evidence.extra;

    // A pin to another server counts as not pinned here, and since the project then has a server
    // id, its result can never be applied, only suggested.
    const bool pinned_here = project.server_id && *project.server_id == server.id;
    if (pinned_here && !project.remote_path.empty()) {
        // An existing pinned folder settles the matter whatever else was detected; other finds
        // remain as alternatives.
        if (dir_exists == true) {
            m.status = "confirmed", m.remote_path = project.remote_path, m.reason = "pinned", m.score = 100;
        } else if (detected.empty() || detected == project.remote_path) {
            // The folder is gone and nothing points elsewhere: evidence of services still makes it
            // deployed, else it is missing.
            m.status = evidence.any() ? "deployed" : "missing";
            m.reason = evidence.any() ? "service" : "pinned";
            m.remote_path = project.remote_path, m.score = score;
        } else {
            m.status = "suggested", m.remote_path = detected, m.score = score, m.reason = reason;
        }
    } else if (!detected.empty()) {
        m.remote_path = detected, m.score = score, m.reason = reason;
        // Applying pins the path without asking, so the bar depends on the pin. Pinned here
        // without a path, 80 is enough, or any score with no alternatives; with no server at all
        // it takes 100, which only a git match reaches.
        bool applied = (pinned_here && (score >= 80 || m.alternatives.empty())) || (!project.server_id && score >= 100);
        m.status = applied ? "applied" : "suggested";
    } else if (evidence.any()) {
        // Services were found but no folder, so the remote path stays empty.
        m.reason = "service", m.score = evidence.strength >= 2 ? 85 : 60;
        m.status = pinned_here ? "deployed" : "suggested";
    } else if (pinned_here) {
        m.status = "not_found", m.remote_path = default_remote_path(server.default_path, project.name);
        m.reason = "default";
    }
    return m;
}

bool remote_dir_exists(const std::shared_ptr<servers::SshSession>& session, const std::string& path,
                       const LinkLimits& limits) {
    // A path with line breaks is answered as missing without running any command.
    if (!is_single_line(path)) return false;
    try {
        return servers::exec_as_root(session, "test -d " + servers::shell_quote(path), limits.dir_check).code == 0;
    } catch (const AppError&) {
        return false;  // unreachable counts as missing
    }
}

// Takes the database lock itself, so callers must have released theirs. Applied matches are
// pinned, and database errors come out as AppError.
void store_remote_match(AppState& st, const std::string& server_id, const projects::Project& project, RemoteMatch& m) {
    auto db = st.db.lock();
    try {
        if (m.status == "applied") {
            projects::pin_project(*db, project.id, server_id, m.remote_path);
            m.pinned_server_id = server_id;
        }
        // Checked after pinning, so a match applied just now gets its extra data stored too; a
        // project pinned elsewhere keeps its own.
        if (m.pinned_server_id == server_id) {
            SQLite::Statement q(*db, "UPDATE projects SET remote_extra=?2 WHERE id=?1");
            q.bind(1, project.id);
            q.bind(2, Json(m.extra).dump());
            q.exec();
        }
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

// Scans with the full project list although one project is asked for, because hints and evidence
// are indexed by position in that list. Throws when the id isn't in it.
std::pair<RemoteMatch, RemoteEvidence> detect_project_remote(AppState& st, LinkHintCache& cache,
                                                             const std::shared_ptr<servers::SshSession>& session,
                                                             const std::string& project_id, const LinkLimits& limits) {
    std::vector<projects::Project> all;
    {
        auto db = st.db.lock();
        all = projects::list_projects(*db);
    }
    auto it = std::find_if(all.begin(), all.end(), [&](const projects::Project& p) { return p.id == project_id; });
    if (it == all.end()) throw error_msg("project not found");
    // The pinned folder is looked at in the scan's own check run.
    std::vector<std::string> pinned;
    if (!it->remote_path.empty()) pinned.push_back(it->remote_path);
    RemoteScan scan = scan_remote_projects(st, cache, session, all, limits, pinned);
    const std::size_t i = static_cast<std::size_t>(it - all.begin());
    std::optional<bool> exists;
    if (!pinned.empty())
        exists = scan.pinned_dirs.at(0) ? *scan.pinned_dirs[0] : remote_dir_exists(session, pinned[0], limits);
    RemoteMatch m = score_project_location(*it, scan.hints[i], scan.evidence[i], scan.candidates, session->server, exists);
    // Asked about one project, the caller needs an answer even when nothing was found: its known
    // path, or else the default one.
    if (m.status.empty()) {
        m.status = "not_found";
        m.remote_path = !it->remote_path.empty() ? it->remote_path : default_remote_path(session->server.default_path, it->name);
        m.reason = "default";
    }
    store_remote_match(st, session->server.id, *it, m);
    return {std::move(m), scan.evidence[i]};
}

}  // namespace th::deploy
