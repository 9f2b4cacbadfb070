#pragma once
// The table of commands the page can call. Each subsystem registers its own commands in its
// `commands.cpp`, name, mode and handler in one call; the composition root (app::Runtime) hands every
// subsystem the one registry. Core itself names no command.
//
//   void projects::register_commands(CommandRegistry& r, ...owned state of projects...) {
//       r.quick("projects_list", [](AppState& st, const Args& a) -> Json { ... });
//       r.task("fs_list", [](AppState& st, const Args& a) -> Json { ... });
//       r.long_run("git_op", [](AppState& st, const Args& a) -> Json { ... });
//   }
//
// State a subsystem owns (sessions, jobs, the extensions root ...) is an object the runtime creates
// and passes to the registration function by reference; handlers capture that reference. It outlives
// every call.
//
// A handler reads every argument first (Args throws InvalidArgs, answered as its text), then returns
// its Json result or throws AppError. A library failure (SQLite, filesystem, JSON) that escapes a
// handler is converted by the dispatcher; handlers do not re-wrap it.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/args.hpp"
#include "core/json.hpp"

namespace th {

struct AppState;

enum class Mode {
    // On the serial main executor, one at a time; must not block (no file walk, process or network).
    Quick,
    // On the task pool; may block briefly or hand heavy work to the blocking pool.
    Task,
    // On a thread of its own, for work that can run for minutes (deploys, chat turns, transfers, jobs,
    // git network operations), so that it never holds a pool thread that quick work waits for.
    Long,
};

using Handler = std::function<Json(AppState&, const Args&)>;

class CommandRegistry {
  public:
    struct Entry {
        Mode mode;
        Handler handler;
    };

    // Registers one command. A name registered twice is a programming error (std::logic_error).
    void quick(std::string_view name, Handler h) { add(name, Mode::Quick, std::move(h)); }
    void task(std::string_view name, Handler h) { add(name, Mode::Task, std::move(h)); }
    void long_run(std::string_view name, Handler h) { add(name, Mode::Long, std::move(h)); }
    void add(std::string_view name, Mode mode, Handler h);

    // nullptr for a name nobody registered.
    const Entry* find(std::string_view name) const;
    // Every registered name, in registration order.
    const std::vector<std::string>& names() const { return order_; }

  private:
    std::unordered_map<std::string, Entry> table_;
    std::vector<std::string> order_;
};

}  // namespace th
