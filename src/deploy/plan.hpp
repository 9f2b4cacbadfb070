#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "projects/services.hpp"
#include "servers/services.hpp"

namespace th {
struct AppState;
}

namespace th::deploy {

// A local file of the deploy folder, by its "/"-separated path relative to that folder.
struct LocalFile {
    std::filesystem::path path;
    uint64_t size = 0;
    uint32_t mode = 0644;  // permission bits
};
using LocalFiles = std::map<std::string, LocalFile>;
// Relative path -> SHA-256 as hexadecimal text.
using Hashes = std::map<std::string, std::string>;

// What a deploy has to do. Paths are the names' bytes as they are; the JSON form (upload, delete,
// unchanged, localRoot, remoteRoot and uploadBytes in that order) shows a name that is not UTF-8 with
// U+FFFD in place of the bad bytes. The local files stay with the run that uploads them.
struct DeployPlan {
    std::vector<std::string> upload;
    std::vector<std::string> del;
    uint64_t unchanged = 0;
    std::string local_root;
    std::string remote_root;
    uint64_t upload_bytes = 0;
    LocalFiles files;

    Json to_json() const;
};

// Sends "deploy-progress" to every window: deployId, phase, message, current, total.
void emit_deploy_progress(AppState& st, const std::string& deploy_id, std::string_view phase, std::string message,
                          uint64_t current, uint64_t total);

// Every regular file of the folder that neither the ignore files nor the built-in and the user's
// excludes leave out; links are not followed. Throws "exclude <pattern>: <reason>" for a bad glob.
LocalFiles walk_local_files(const std::filesystem::path& folder, const std::vector<std::string>& excludes);
// The SHA-256 of each file, hashed on several threads; a file that cannot be read has no entry.
Hashes hash_local_files(const std::vector<std::pair<std::string, std::filesystem::path>>& files);
// Whether a remote relative path is protected by an exclude: the path is the pattern, starts with it
// as a folder, or holds it as a folder. Glob characters are plain characters here.
bool matches_exclude(std::string_view path, std::string_view pattern);

// How many channels a plan holds at once: the commands that hash the remote side, each over its own
// share of the files (the home-folder check of deleteExtra goes before one of them).
inline constexpr unsigned kPlanChannels = 4;
// The remote command of share `share` (0 .. shares-1): share 0 prints every link below the folder
// ("./<path>" and a NUL byte each) and one more NUL byte; every share then prints "<hash>  ./<path>"
// for its files. Together the shares cover every file once (a server whose split cannot share out
// NUL-separated names leaves all to share 0).
std::string remote_listing_command(std::string_view remote_path, unsigned share = 0, unsigned shares = 1);
// Reads the lines of sha256sum: path (leading "./" removed, escaped names restored) -> hash.
Hashes parse_remote_listing(std::string_view listing);

struct RemoteListing {
    Hashes files;
    std::vector<std::string> links;  // without the leading "./"
};

// Whether deleteExtra may run in the folder: never in a home folder itself (/root, /home/<name>, or
// the login user's home), spelled as given or as the server resolves it. Throws error_msg with the
// reason; nothing else is checked.
void check_delete_extra_target(const std::shared_ptr<servers::SshSession>& session, const std::string& remote_path,
                               std::chrono::milliseconds limit);

// What a run has its plan's first share do besides the listing, in the same command: `script` runs
// beside the listing (its output dropped) and has ended when the share's command ends; the server's
// time (seconds since the epoch, as `date +%s` gives it) reaches `clock` as soon as the command runs.
struct PlanCompanion {
    std::string script;
    std::function<void(std::string_view server_time)> clock;
};

// Compares the deploy folder with the remote folder and decides what to upload and delete. `walked`
// gives the deploy folder's files as walk_local_files finds them (or throws its failure); it is
// asked once the home-folder check of deleteExtra has passed. `log` gets the plan's line. Throws
// AppError.
DeployPlan make_plan(const std::shared_ptr<servers::SshSession>& session,
                     const projects::Project& project, const DeployConfig& config,
                     const std::function<LocalFiles()>& walked, std::chrono::milliseconds listing_limit,
                     std::string& log, const PlanCompanion* companion = nullptr);

}  // namespace th::deploy
