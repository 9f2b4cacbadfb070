#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "tarnik-update/check.hpp"
#include "tarnik-update/download.hpp"

namespace th::updater {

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
    explicit Updater(UpdaterOptions options);

    // Fetches the manifest; on success keeps the result and returns the page's answer.
    Json check(const std::string& manifest_url);
    // Downloads the package the last check found; `emit` receives each progress payload.
    void download(const std::function<void(const Json&)>& emit);
    // Replaces the program with the downloaded package.
    void install();
    // Asks a running download to stop before its next piece.
    void cancel() { cancel_.store(true); }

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
    // Two downloads never write one partial file at once: a second waits for the first.
    std::mutex download_run_mu_;
};

// The update folder: the local cache folder of `identifier` joined with "updates", or the system's
// temporary folder joined with "updates" when no cache folder can be found.
std::filesystem::path update_folder(std::string_view identifier);

}  // namespace th::updater
