#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace th::platform {

// The user's application-data folder for an identifier: $XDG_DATA_HOME/<id>, or ~/.local/share/<id>
// when that variable is unset or not absolute. Throws std::runtime_error when neither can be found.
std::filesystem::path app_data_dir(std::string_view identifier);

// The user's local cache folder for an identifier: $XDG_CACHE_HOME/<id>, or ~/.cache/<id> when that
// variable is unset or not absolute. Throws std::runtime_error when neither can be found.
std::filesystem::path app_cache_dir(std::string_view identifier);

// The user's profile folder: $HOME when it is set and absolute, else nothing.
std::optional<std::filesystem::path> home_dir();

// A path the user typed with a leading "~": the profile folder ($HOME, else the user's entry in the
// password database) followed directly by the rest of the path, so "~/.ssh/id" is the file under the
// profile folder. Any other path, and any path when no profile folder is known, comes back unchanged.
std::string expand_home(const std::string& path);

// Creates the folder with its missing parents and proves it writable by writing and removing a
// ".write-test-<uuid>" file. Never throws.
bool is_dir_writable(const std::filesystem::path& folder);

}  // namespace th::platform
