/*
 * Sets up a complete application for one test in a temporary folder and takes it down again
 * afterwards. The constructor opens the database, migrates it, hands it to the state and binds the
 * commands to a dispatcher on that state. Commands are then called through the CommandCalls base,
 * while the helpers here reach the database directly under its lock. The file helpers stand alone
 * and serve tests that need only a folder.
 */
#pragma once
// A data folder with a migrated database, an application state and a dispatcher with every command
// bound, plus helpers to register project folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../support/dispatch.hpp"
#include "app/runtime.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"

namespace th::testing {

namespace fs = std::filesystem;

// mkdtemp writes the chosen name over the X characters, so it needs a writable buffer. The
// canonical form keeps a temporary folder reached through a link from upsetting later path
// comparisons.
inline fs::path make_temp_dir(const std::string& tag) {
    std::string tmpl = (fs::temp_directory_path() / ("th-" + tag + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    return fs::canonical(made);
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty text and raises no error.
inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ProjectEnv : public th::test::CommandCalls<ProjectEnv> {
public:
    explicit ProjectEnv(const std::string& tag = "env") : base(make_temp_dir(tag)) {
        data = base / "data";
        fs::create_directories(data / "backups");
        auto conn = open_database(data / "tarnikhub.sqlite");
        // The migration has to run before the connection is moved into the state on the next line.
        migrate(*conn, app::migration_steps());
        state = std::make_shared<AppState>(std::move(conn), data, false);
        d = std::make_unique<Dispatcher>(state);
        app::register_all_commands(d->registry(), subs);
    }
    // Jobs are stopped while the state still exists, and the folder goes last. The error_code form
    // keeps a failed removal from throwing out of the destructor.
    ~ProjectEnv() {
        subs.jobs.stop_all();
        d.reset();
        state.reset();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // Registers a folder as a project row and returns its id.
    std::string add_project(const fs::path& folder, const std::string& id = "p1", const std::string& name = "app") {
        auto db = state->db.lock();
        SQLite::Statement q(*db,
                            "INSERT INTO projects (id,name,path,created_at,updated_at) VALUES (?1,?2,?3,"
                            "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
        q.bind(1, id);
        q.bind(2, name);
        q.bind(3, folder.string());
        q.exec();
        return id;
    }

    // Expects a query that gives a single number, read from the first column of the first row.
    int64_t count(const std::string& sql) {
        auto db = state->db.lock();
        return db->execAndGet(sql).getInt64();
    }

    fs::path base, data;
    app::Subsystems subs;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> d;
};

}  // namespace th::testing
