/*
 * Turns launch options into a ready application state. The data folder is chosen first, then made
 * private together with its database files, and only then is the database opened and migrated. The
 * state built on that connection serves the remaining steps, which read settings from it, fill the
 * pending folder and extensions root in the caller's subsystems, and log a version change.
 * Failures in choosing the folder, making it private or opening the database end as SetupError.
 */
#include "app/setup.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/migrations.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "app/runtime.hpp"
#include "core/product.hpp"
#include "ext/services.hpp"
#include "platform/exe.hpp"
#include "platform/folders.hpp"
#include "projects/services.hpp"
#include "updater/services.hpp"

namespace th::app {

namespace fs = std::filesystem;

DataFolder choose_data_folder(const fs::path& exe_dir) {
    if (!exe_dir.empty()) {
        std::error_code ec;
        // The marker is tested without following links, so even a dangling portable.txt link
        // counts, while the folder test follows them. Errors land in `ec` and read as not found.
        bool marker = fs::exists(fs::symlink_status(exe_dir / "portable.txt", ec));
        bool folder = fs::is_directory(exe_dir / "TarnikHub-data", ec);
        if (marker || folder) return {exe_dir / "TarnikHub-data", true};
    }
    try {
        return {platform::app_data_dir(product::kAppId), false};
    } catch (const std::exception& e) {
        throw SetupError(e.what());
    }
}

namespace {

// The data folder holds the database and backup copies of project files: other accounts on the
// machine read none of it, whatever the umask, and existing folders are tightened too.
void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw SetupError(ec.message());
    // Creating directories leaves an existing one's mode alone, so the mode is set separately;
    // replace also drops any group and other bits.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw SetupError(ec.message());
}

void make_private_file(const fs::path& file) {
    // The 0600 mode applies only when the file is created, hence the fchmod for one that exists.
    // With O_NOFOLLOW a symbolic link at this path fails to open, so its target keeps its mode.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

// SQLite gives its journal and WAL files the database file's mode; older ones are tightened here.
void tighten_database(const fs::path& db) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path f = db.string() + suffix;
        // The empty suffix is the database itself, created here when missing so that SQLite opens
        // a file that is already private. The side files are tightened only if present, never
        // created.
        if (*suffix == '\0' || fs::exists(fs::symlink_status(f))) make_private_file(f);
    }
}

// A failed read looks the same as a setting that was never stored. The database lock ends on
// return, so callers can lock again.
std::optional<std::string> read_setting_or_none(AppState& st, std::string_view key) {
    try {
        auto db = st.db.lock();
        return get_setting(*db, key);
    } catch (...) {
        return std::nullopt;
    }
}

void prepare_ext_root(AppState& st, ext::ExtensionsRoot& ext_root) {
    auto stored = read_setting_or_none(st, "ext.root");
    fs::path root;
    std::string trimmed = stored ? std::string(trim_unicode(*stored)) : std::string();
    // A root stored before paths were normalised may end in a separator or hold "." parts; one that is
    // no full path would be made in whatever folder the program was started in.
    if (projects::is_full_path(trimmed) && platform::is_dir_writable(trimmed))
        root = projects::normalize_folder_path(trimmed);
    else
        root = ext::default_ext_root(st);
    ext::ensure_ext_root(root);
    ext_root.set(root);
}

}  // namespace

void record_version(AppState& st) {
    auto stored = read_setting_or_none(st, "last_version");
    if (stored && *stored == product::kVersion) return;
    try {
        // This lock ends with the try block and is not held while the activity is logged.
        auto db = st.db.lock();
        set_setting(*db, "last_version", product::kVersion);
    } catch (...) {
    }
    std::string msg = stored ? fmt::format("Updated {} \u2192 {}", *stored, product::kVersion)
                             : fmt::format("Installed version {}", product::kVersion);
    log_activity(st, "success", "update", std::move(msg));
}

std::shared_ptr<AppState> setup(const SetupOptions& opts, Subsystems& subs) {
    DataFolder folder;
    if (opts.data_dir) {
        folder = {*opts.data_dir, false};
    } else {
        fs::path exe_dir;
        try {
            // If this throws, `exe_dir` stays empty and the choice falls to the user's
            // application-data folder.
            exe_dir = platform::current_exe().parent_path();
        } catch (...) {
        }
        folder = choose_data_folder(exe_dir);
    }
    make_private_dir(folder.dir);
    make_private_dir(folder.dir / "backups");
    tighten_database(folder.dir / "tarnikhub.sqlite");

    std::shared_ptr<AppState> st;
    try {
        auto conn = open_database(folder.dir / "tarnikhub.sqlite");
        migrate(*conn, migration_steps());
        st = std::make_shared<AppState>(std::move(conn), folder.dir, folder.portable);
    } catch (const SetupError&) {
        throw;
    } catch (...) {
        throw SetupError(current_exception_as_app_error().display());
    }

    projects::sweep_orphan_backups(*st);
    subs.pending.set(opts.add_folder);
    prepare_ext_root(*st, subs.ext_root);
    ext::remove_leftover_npm_configs();
    updater::remove_old_exe();
    record_version(*st);
    return st;
}

}  // namespace th::app
