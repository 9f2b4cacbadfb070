#pragma once
// What runs a project on its server: units whose files mention its folders, containers that mount
// them or were composed there, pm2 processes started there, listening processes, and web-server
// configuration that names them; linked to the server's managed services.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "deploy/remote_scan.hpp"

namespace th::deploy {

struct DetectedService {
    std::string kind;    // "systemd", "docker", "pm2", "nginx" or "process"
    std::string target;  // unit, container, pm2 process, configuration file or pid
    std::string status;
    std::string detail;
    std::vector<std::string> ports;
    std::optional<std::string> managed_id;

    Json to_json() const;  // keys in byte order
};

// The roots that may go into the script: absolute, single-line, without trailing "/", not "/".
std::vector<std::string> usable_roots(const std::vector<std::string>& roots);
// The detection script for roots and units that are already checked.
std::string service_script(const std::vector<std::string>& roots, const std::vector<std::string>& units);
// The findings from the script's output and the pm2 processes, in their order: script sections, then
// pm2, then what the listening ports add.
std::vector<DetectedService> assemble_findings(std::string_view script_out, const std::vector<Pm2Process>& pm2,
                                               const std::vector<std::string>& roots,
                                               const std::optional<RemoteEvidence>& evidence);

// Runs the detection on the server (one script as root, one pm2 listing as the login user). Nothing runs
// when there is neither a usable root or unit nor an evidence container or process. Throws AppError
// when the script cannot run.
std::vector<DetectedService> detect_project_services(const std::shared_ptr<servers::SshSession>& session,
                                                     const std::vector<std::string>& roots,
                                                     const std::optional<RemoteEvidence>& evidence,
                                                     const LinkLimits& limits = {});

// Links every systemd, docker and pm2 finding with a valid target to the server's services row of the
// same kind and target: an unowned row is given to the project, a missing one is added. Holds the
// database lock for the whole run. Throws AppError Db.
void ensure_managed_services(AppState& st, const std::string& server_id, const std::string& project_id,
                             std::vector<DetectedService>& found);

// Every services row of the project, by name. Under the caller's lock.
std::vector<servers::ManagedService> project_managed_services(SQLite::Database& db, const std::string& project_id);

}  // namespace th::deploy
