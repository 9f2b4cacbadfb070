#pragma once
// One program per data folder, in both modes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace th::platform {
class FolderLock;
class InstanceGuard;
}  // namespace th::platform

namespace th::app {

// The name of a data folder's single-instance guard in the user's guard folder, made from its
// resolved path: the window and a headless program on one folder meet at the same guard.
std::string guard_name_for(const std::filesystem::path& data_dir);

enum class Mode { Desktop, Headless };

// A launch's claim on its data folder.
struct DataFolderClaim {
    bool proceed = false;  // false: this program ends with `exit_code`
    int exit_code = 0;
    std::unique_ptr<platform::FolderLock> lock;      // null while the folder does not exist yet
    std::unique_ptr<platform::InstanceGuard> guard;  // null when no guard could be made
};

// How a launch claims its data folder.
enum class Claim {
    IfThere,       // takes the folder's lock when the folder exists (nothing is held otherwise)
    Create,        // makes the folder when it is missing, and takes its lock
    HandOverOnly,  // never takes the lock: hands the launch to a program that runs, if one does
};

// How long a launch looks for the program that has its data folder open (one that is still starting
// records where it listens within moments), and how long it waits for that program's answer (one that
// is still starting, a window on a busy machine, answers once it listens, and only its answer says
// whether the launch's folder was taken). Tests shorten them.
struct LaunchLimits {
    std::chrono::milliseconds find_running{5'000};
    std::chrono::milliseconds await_answer{60'000};
};

// Takes the data folder's lock, or hands this launch (its --add folder) to the program of this user
// that has the folder open, whatever runtime folder either was started with, and says what happened
// in words that fit what runs there: the program then ends, with 0 when the launch was handed over
// (a desktop launch, or one with a folder that the program took), else 1. `proceed` with no lock:
// nobody has the folder open (with IfThere the folder is not there yet, with HandOverOnly nobody
// holds it): claim again with Create once the launch can run. A delivery to a program that ended
// before it answered, or before it took the launch from its full queue, is made again, to whoever
// holds the folder then, or the folder is taken, however long that delivery waited. Whatever the
// program does (frozen, its queue of launches full), the claim ends within the answer limit, and a few
// seconds more when the program it met ended.
DataFolderClaim claim_data_folder(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
                                  Mode mode, Claim how, const LaunchLimits& limits = {});

// The working folder a launch hands on with its arguments; empty when unknown.
std::string current_dir();

// The data folder a launch without --data-dir uses.
std::filesystem::path default_data_folder();

}  // namespace th::app
