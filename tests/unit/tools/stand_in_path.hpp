#pragma once
// Puts stand-in programs from tests/stand-ins first on PATH, under the names a test chooses, and
// restores PATH afterwards.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "../support/fixture_tree.hpp"

namespace th::test {

class StandInPath {
  public:
    // name on PATH -> file in tests/stand-ins
    explicit StandInPath(const std::map<std::string, std::string>& programs) {
        const char* old = std::getenv("PATH");
        old_ = old ? old : "";
        for (const auto& [name, file] : programs)
            std::filesystem::create_symlink(std::filesystem::path(TH_SOURCE_DIR) / "tests" / "stand-ins" / file,
                                            bin_ / name);
        ::setenv("PATH", (bin_.string() + ":" + old_).c_str(), 1);
    }
    ~StandInPath() { ::setenv("PATH", old_.c_str(), 1); }
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

    const std::filesystem::path& bin() const { return bin_; }

  private:
    TempDir dir_;
    std::filesystem::path bin_ = dir_.path();
    std::string old_;
};

}  // namespace th::test
