#pragma once
// One program per data folder, in both modes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace th::platform {
class InstanceGuard;
}

namespace th::app {

// The name of a data folder's single-instance guard in the user's guard folder. The folder the
// desktop uses has the desktop's own guard (the empty name), so that the window and a headless
// program never serve one database side by side; any other folder has a name of its own, made from
// its resolved path.
std::string guard_name_for(const std::filesystem::path& data_dir, const std::filesystem::path& desktop_dir);

// A headless launch's claim on its data folder.
struct DataFolderClaim {
    bool proceed = false;  // false: this program ends with `exit_code`
    int exit_code = 0;
    std::unique_ptr<platform::InstanceGuard> guard;  // null when the guard could not be used
};

// Takes the data folder's guard, or hands this launch (its --add folder) to the program that holds
// it and says so: the program then ends, with 0 when it had a folder to hand over, else 1. A guard
// that cannot be used (its folder is another user's) is said and gone without: the data folder's
// own lock still holds.
DataFolderClaim claim_data_folder(const std::vector<std::string>& args, const std::filesystem::path& data_dir);

// Locks the data folder for this program's life (a lock file in it), whatever path or guard another
// program reached it by; false, and says why, when another program holds it. Taken before the
// database is opened.
bool lock_data_folder(const std::filesystem::path& data_dir);

// The working folder a launch hands on with its arguments; empty when unknown.
std::string current_dir();

// The data folder a launch without --data-dir uses.
std::filesystem::path default_data_folder();

}  // namespace th::app
