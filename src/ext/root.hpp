#pragma once
#include <filesystem>
#include <optional>
#include <shared_mutex>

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

// The extensions folder: owned by the ext subsystem, created by the runtime, set at setup and
// replaced when the user moves it.
class ExtensionsRoot {
  public:
    std::optional<std::filesystem::path> get() const;
    void set(std::filesystem::path root);

  private:
    mutable std::shared_mutex mu_;
    std::optional<std::filesystem::path> root_;
};

// The text written to README.txt of a new extensions folder.
extern const char* const kExtReadme;

}  // namespace th::ext
