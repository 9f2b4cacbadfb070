#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace th {
struct AppState;
}

namespace th::app {
struct Subsystems;
}

namespace th::app {

struct DataFolder {
    std::filesystem::path dir;
    bool portable = false;
};

// Portable mode when `portable.txt` (any entry) or a `TarnikHub-data` folder lies beside the program;
// the data folder is then `<program folder>/TarnikHub-data`. Otherwise the user's application-data
// folder for the identifier. An empty `exe_dir` means the program's folder is unknown (not portable).
DataFolder choose_data_folder(const std::filesystem::path& exe_dir);

struct SetupOptions {
    // The folder given with --add on this launch, kept until the page takes it.
    std::optional<std::string> add_folder;
    // Replaces the data-folder choice (headless runs and tests).
    std::optional<std::filesystem::path> data_dir;
    // Headless test runs (--serve --test-hooks): the updater also accepts the tests' update server,
    // plain http on 127.0.0.1 and the CA in the file named by THB_TEST_UPDATE_CA.
    bool test_hooks = false;
};

// A failure of the setup step; what() is the text after "Failed to setup app: ".
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The setup steps both modes share: data folder, `backups`, the database and its migrations, the
// application state, the pending --add folder and the extensions folder (into `subs`), removal of the
// npm configuration copies a killed install left behind and of a left-over ".old" program, and the
// version record. Windows and the tray are the desktop shell's. Runs once, before any command; throws
// SetupError.
std::shared_ptr<AppState> setup(const SetupOptions& opts, Subsystems& subs);

// Writes the "last_version" record and the matching activity entry when the stored version differs
// from the running one. Never fails.
void record_version(AppState& st);

}  // namespace th::app
