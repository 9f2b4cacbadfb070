#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"

namespace th::test {

// A fresh folder under the system temp dir, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "th-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// An application state over a real, migrated database file in a temp folder.
struct StateFixture {
    TempDir dir;
    std::shared_ptr<AppState> st;
    StateFixture() {
        st = std::make_shared<AppState>(open_database(dir / "tarnikhub.sqlite"), dir.path(), false);
        migrate(st->db.lock().conn());
    }
};

}  // namespace th::test
