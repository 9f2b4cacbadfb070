#pragma once
// Which folder on a server is a project's deployed copy: candidates judged against the project's
// hints, weighed with its evidence and its pin; sure matches pin the project at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "deploy/remote_scan.hpp"

namespace th::deploy {

struct RemoteMatch {
    std::string project_id;
    std::string project_name;
    std::string remote_path;
    std::uint8_t score = 0;
    std::string reason;
    std::string status;
    std::vector<std::string> alternatives;
    std::optional<std::string> pinned_server_id;
    std::vector<std::string> services;
    std::vector<std::string> extra;

    Json to_json() const;  // keys in field order
};

struct Judgement {
    const RemoteCandidate* candidate = nullptr;
    std::uint8_t score = 0;
    std::string reason;
};

// The last path segment, lower-cased, letters and digits only ("@acme/Web-App" → "webapp").
std::string normalize_name(std::string_view s);
// Host and path of a git remote, whatever its form ("user@host:Owner/App.git" → "host/owner/app").
std::string normalize_git_url(std::string_view url);
std::optional<Judgement> compare_candidate(const LocalHints& hints, const std::string& project_name,
                                           const RemoteCandidate& c);
// The server's default folder (else /var/www) with the project name as a slug.
std::string default_remote_path(std::string_view default_path, std::string_view project_name);

// `dir_exists`: the pinned folder check (none when no check was made).
RemoteMatch score_project_location(const projects::Project& project, const LocalHints& hints,
                                   const RemoteEvidence& evidence, const std::vector<RemoteCandidate>& candidates,
                                   const Server& server, std::optional<bool> dir_exists);

// `test -d` as root; false for an invalid path or any failure.
bool remote_dir_exists(const std::shared_ptr<servers::SshSession>& session, const std::string& path,
                       const LinkLimits& limits = {});
// Pins the project when the match is applied, and stores the extra paths when the project is pinned to
// this server. Takes the database lock. Throws AppError.
void store_remote_match(AppState& st, const std::string& server_id, const projects::Project& project, RemoteMatch& m);

// The match of one project on the session's server (never with an empty status) and its evidence.
// Throws "project not found" and the errors of the scan and of storing.
std::pair<RemoteMatch, RemoteEvidence> detect_project_remote(AppState& st, LinkHintCache& cache,
                                                             const std::shared_ptr<servers::SshSession>& session,
                                                             const std::string& project_id,
                                                             const LinkLimits& limits = {});

}  // namespace th::deploy
