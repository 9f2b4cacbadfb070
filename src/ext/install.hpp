#pragma once
// Installing skills and plugins: from a folder, a manifest file, an archive or a git address, through
// one pipeline that copies the found items, runs the plugin steps, records provenance and reports.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/mcp.hpp"
#include "ext/provenance.hpp"
#include "ext/root.hpp"

namespace th::ext {

struct InstallReport {
    std::string kind, id, name;
    bool ok = true;
    std::uint64_t tools = 0, skills = 0;
    std::vector<std::string> warnings, unsupported;
    Json to_json() const;  // kind, id, name, ok, tools, skills, warnings, unsupported
};
Json reports_json(const std::vector<InstallReport>& reports);

// Time limits and the npm program; tests shorten or replace them.
struct InstallOptions {
    std::chrono::milliseconds git_timeout{300'000};
    std::chrono::milliseconds npm_timeout{600'000};
    std::string npm_program = "npm";
    McpLimits mcp;
};

// `git` with the arguments, no prompt for credentials, only the allowed transports, links checked out
// as plain files. Exit 0: the output; another exit: "git <first argument>: <error output>"; no start
// or over time: "GIT_REQUIRED::<runner text>".
std::string run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(300'000));

// The arguments of a shallow clone of `url` (at `branch` when not empty) into `dest` that checks out
// nothing; `check_out_clone` then fills the working folder with no filter driver run. An address git
// would not reach over an allowed transport (a catalogue may name "ext::<command>") is refused with
// UNSUPPORTED_SOURCE before git runs.
std::vector<std::string> clone_args(const std::string& url, const std::string& branch,
                                    const std::filesystem::path& dest);
void check_out_clone(const std::filesystem::path& repo,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(300'000));

struct GitSource {
    std::string url, branch, subfolder;
};
// "/tree/<branch>/<sub-folder>" is split off only for the two public code-hosting sites.
GitSource split_git_source(const std::string& text);
bool is_git_address(std::string_view text);
// An address for the activity log: user and password of an URL replaced by "***".
std::string redact_userinfo(const std::string& text);

// A folder `<root>/.staging/<uuid>` that is removed with everything in it when the object goes.
class Staging {
  public:
    explicit Staging(ExtEnv env);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Finds the skills or plugins in a folder and copies each into the extensions folder under its slug.
std::vector<std::string> copy_found_extensions(ExtEnv env, const std::string& kind,
                                               const std::filesystem::path& folder);

// The plugin steps: Claude Code commands and agents made skills, parts not run, npm dependencies.
std::uint64_t convert_claude_items(const std::filesystem::path& plugin);
std::vector<std::string> unsupported_parts(const std::filesystem::path& plugin);
std::vector<std::string> install_dependencies(const std::filesystem::path& plugin, const InstallOptions& opts);

// Removes the copies of the user's npm configuration (with its registry token) that a run of the
// program killed during an install left in the temporary folder: the user's own plain files that no
// live install holds. Run at start-up; never fails.
void remove_leftover_npm_configs();

std::vector<InstallReport> install_folder(ExtEnv env, const std::string& kind, const std::filesystem::path& folder,
                                          Provenance base, bool enable, bool verify,
                                          const InstallOptions& opts = {});
std::vector<InstallReport> install_from_source(ExtEnv env, const std::string& kind, const std::string& source,
                                               const InstallOptions& opts = {});

// Activity of an install command: level "success", or "warning" with the failing reports' warnings.
void log_install(AppState& st, const std::vector<InstallReport>& reports, std::string message,
                 std::string details);

}  // namespace th::ext
