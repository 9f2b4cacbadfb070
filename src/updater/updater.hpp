#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/restart.hpp"
#include "tarnik-update/check.hpp"
#include "tarnik-update/download.hpp"

namespace th::updater {

// An empty path is found when it is needed: the update folder under the cache folder, the running
// program, the desktop entry under the data folder.
struct UpdaterOptions {
    std::string current_version;
    std::filesystem::path folder;         // where packages are downloaded
    std::filesystem::path exe;            // the program file an installation replaces
    std::filesystem::path desktop_entry;  // records the installed version when it exists
    update::DownloadOptions download;     // also carries the client's options for the check
};

// The self-update's state: the last successful check, the downloaded package and the cancel flag of a
// running download. Each slot has its own lock, held only to copy or replace its value. The blocking
// calls run on the blocking pool.
class Updater {
  public:
    // The running program's version, folders and paths.
    Updater();
    explicit Updater(UpdaterOptions options);

    // Test hooks only: a manifest over plain http to 127.0.0.1 is accepted and `ca_file` is the one
    // trusted CA. Called before any command runs.
    void use_test_server(std::string ca_file);

    // Fetches the manifest; on success keeps the result and returns the page's answer.
    Json check(const std::string& manifest_url);
    // Downloads the package the last check found; `emit` receives each progress payload.
    void download(const std::function<void(const Json&)>& emit);
    // Replaces the program with the downloaded package.
    void install();
    // How the restart after an installation starts the program again: the arguments after the
    // program path, and what the new program alone is handed (variables, descriptors, secrets); the
    // program path is the running program's, found at the restart. Set by the start-up before any
    // command runs; unset, the program starts with no arguments.
    void set_relaunch(platform::RestartCommand cmd);
    platform::RestartCommand relaunch() const;

    // Asks a running download to stop before its next piece.
    void cancel() { cancel_.store(true); }
    bool cancelled() const { return cancel_.load(); }

    const UpdaterOptions& options() const { return opt_; }

  private:
    struct Downloaded {
        std::filesystem::path path;
        std::string sha256;
        std::string version;
    };
    UpdaterOptions opt_;
    std::mutex check_mu_;
    std::optional<update::CheckResult> last_check_;
    std::mutex downloaded_mu_;
    std::optional<Downloaded> downloaded_;
    std::atomic<bool> cancel_{false};
    mutable std::mutex relaunch_mu_;
    platform::RestartCommand relaunch_;
    // Two downloads never write one partial file at once: a second waits for the first.
    std::mutex download_run_mu_;
};

// Removes the side copy a self-update left beside the running program; every failure is ignored.
void remove_old_exe();

// The update folder: the local cache folder of `identifier` joined with "updates", or the system's
// temporary folder joined with "updates" when no cache folder can be found.
std::filesystem::path update_folder(std::string_view identifier);

}  // namespace th::updater
