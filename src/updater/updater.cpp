/*
 * Carries an update through check, download and install, handing the result of each step to the
 * next under a lock. check keeps the manifest's result, download copies it and records the
 * finished package, and install copies that record and clears it after success. Each later step
 * throws when the earlier one has left nothing, or when the kept version is not newer than the
 * running one. Network and installation work runs outside the slot locks, so a slow step does not
 * block access to the values.
 */
#include "updater/updater.hpp"

#include "core/error.hpp"
#include "core/product.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/exe.hpp"
#include "platform/folders.hpp"
#include "tarnik-update/install.hpp"
#include "tarnik-update/manifest.hpp"

namespace th::updater {

namespace fs = std::filesystem;

namespace {

fs::path running_program() {
    try {
        return platform::current_exe();
    } catch (const fs::filesystem_error& e) {
        // Answers the system's error text alone; the exception's what() would add the operation
        // and path.
        throw error_msg(e.code().message());
    }
}

fs::path version_entry() {
    try {
        fs::path entry = platform::xdg_data_home() / "applications" / product::kAppId;
        // `+=` appends to the whole id, where replace_extension would cut an id at its last dot.
        entry += ".desktop";
        return entry;
    } catch (const AppError&) {
        return {};  // no data folder, so no entry to keep up to date
    }
}

}  // namespace

Updater::Updater() {
    // The paths stay empty here and are looked up on use, so constructing the updater cannot fail
    // on a missing folder.
    opt_.current_version = std::string(product::kVersion);
}

Updater::Updater(UpdaterOptions options) : opt_(std::move(options)) {}

void Updater::set_relaunch(platform::RestartCommand cmd) {
    std::lock_guard lk(relaunch_mu_);
    relaunch_ = std::move(cmd);
}

platform::RestartCommand Updater::relaunch() const {
    std::lock_guard lk(relaunch_mu_);
    return relaunch_;
}

void Updater::use_test_server(std::string ca_file) {
    opt_.download.agent.allow_loopback_http = true;
    opt_.download.agent.ca_file = std::move(ca_file);
}

Json Updater::check(const std::string& manifest_url) {
    auto result = update::check_for_update(manifest_url, opt_.current_version, opt_.download.agent);
    Json info = update::update_info(result);
    // Reached only after a successful fetch: a failed check throws earlier and leaves the previous
    // result in place.
    std::lock_guard lk(check_mu_);
    last_check_ = std::move(result);
    return info;
}

void Updater::download(const std::function<void(const Json&)>& emit) {
    std::optional<update::CheckResult> check;
    {
        std::lock_guard lk(check_mu_);
        check = last_check_;
    }
    if (!check) throw error_msg("check for updates first");
    // A check also keeps a manifest that offers the running version or an older one.
    if (!update::is_newer(check->version, opt_.current_version))
        throw error_msg("no update to download: " + check->version + " is not newer than " + opt_.current_version);
    // Taken before the flag is cleared: clearing it first would wipe out a cancel meant for the
    // download still running. `emit` runs with this lock held, so it must not call download.
    std::lock_guard run(download_run_mu_);
    cancel_.store(false);
    const fs::path folder = opt_.folder.empty() ? update_folder(product::kAppId) : opt_.folder;
    auto path = update::download_update(*check, folder, cancel_,
                                        [&](const update::Progress& p) { emit(update::progress_json(p)); },
                                        opt_.download);
    std::lock_guard lk(downloaded_mu_);
    // All three values come from one copied check, so a check finishing meanwhile cannot pair this
    // file with another checksum.
    downloaded_ = Downloaded{path, check->sha256, check->version};
}

void Updater::install() {
    std::optional<Downloaded> d;
    {
        std::lock_guard lk(downloaded_mu_);
        d = downloaded_;
    }
    if (!d) throw error_msg("download the update first");
    if (!update::is_newer(d->version, opt_.current_version))
        throw error_msg("no update to install: " + d->version + " is not newer than " + opt_.current_version);
    // A throw here skips the reset below, so the package stays recorded and install can be tried
    // again.
    update::install_update({d->path, d->sha256, d->version, opt_.exe.empty() ? running_program() : opt_.exe,
                            opt_.desktop_entry.empty() ? version_entry() : opt_.desktop_entry});
    std::lock_guard lk(downloaded_mu_);
    // A download finished meanwhile names a newer package: keep that one.
    if (downloaded_ && downloaded_->path == d->path) downloaded_.reset();
}

void remove_old_exe() {
    try {
        update::remove_old_exe(platform::current_exe());
    } catch (...) {
        // No program path: nothing to clean up.
    }
}

fs::path update_folder(std::string_view identifier) {
    try {
        return platform::app_cache_dir(identifier) / "updates";
    } catch (const std::exception&) {
        return fs::temp_directory_path() / "updates";
    }
}

}  // namespace th::updater
