#pragma once
#include <filesystem>
#include <optional>

namespace th {
struct AppState;
}

namespace th::ext {

// `3rdparty` beside the program when that folder can be written (it is created then), else
// `3rdparty` in the data folder. Never fails.
std::filesystem::path default_ext_root(const AppState& st);

// Creates `skills` and `plugins` in the root and writes README.txt when it is missing. Failures are
// ignored; an existing README.txt is left as it is.
void ensure_ext_root(const std::filesystem::path& root);

// The process-wide extensions folder: set once at setup and replaced when the user moves it.
std::optional<std::filesystem::path> extensions_root();
void set_extensions_root(std::filesystem::path root);

// The text written to README.txt of a new extensions folder.
extern const char* const kExtReadme;

}  // namespace th::ext
