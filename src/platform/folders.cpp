/*
 * Finds the user's folders from the environment and tests whether a folder can be written. The
 * lookups read the environment on every call and create nothing; only is_dir_writable touches the
 * disk.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/ids.hpp"

namespace th::platform {

namespace fs = std::filesystem;

fs::path app_data_dir(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative value is passed over in favour of HOME. The identifier must itself be relative:
    // joining an absolute path would replace the base folder.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute())
        return fs::path(home) / ".local" / "share" / identifier;
    throw std::runtime_error("cannot find the user's data folder: neither XDG_DATA_HOME nor HOME is set");
}

fs::path app_cache_dir(std::string_view identifier) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".cache" / identifier;
    throw std::runtime_error("cannot find the user's cache folder: neither XDG_CACHE_HOME nor HOME is set");
}

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home);
    return std::nullopt;
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    if (!home || !*home) return path;
    // With HOME=/home/u, "~/.ssh/id" becomes "/home/u" plus "/.ssh/id".
    return std::string(home) + path.substr(1);
}

bool is_dir_writable(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    std::string name;
    try {
        // A fresh name for each probe keeps it from truncating an existing file or clashing with a
        // parallel check.
        name = ".write-test-" + new_uuid();
    } catch (...) {
        return false;
    }
    fs::path probe = folder / name;
    bool ok = false;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (out) {
            out << "ok";
            // Without the flush the two bytes could still sit in the stream's buffer, and a full
            // disk would go unnoticed.
            out.flush();
            ok = bool(out);
        }
    }
    // Runs after the block has closed the stream; a failed removal doesn't change the answer.
    fs::remove(probe, ec);
    return ok;
}

}  // namespace th::platform
