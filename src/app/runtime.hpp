#pragma once
// The composition root: the one place that knows every subsystem. It builds the shared state, the
// objects each subsystem owns, the registry with every subsystem's commands and the router; the
// transports receive the router and know nothing of this file.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "bridge/router.hpp"
#include "core/command_registry.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "ai/services.hpp"
#include "deploy/services.hpp"
#include "ext/services.hpp"
#include "servers/services.hpp"
#include "shell/tray.hpp"
#include "tools/services.hpp"
#include "updater/services.hpp"

namespace th::app {

// The folders given with --add that wait for a page of the main window, in the order they reached
// the program: the first launch's own, then those later launches handed over before a page showed
// that it takes such folders as events. The page takes them one by one.
class PendingFolder {
  public:
    // How many folders may wait; a later launch past it is refused and told so.
    static constexpr std::size_t kLimit = 64;

    // The first launch's own folder: first in line.
    void set(std::optional<std::string> folder);
    // The page takes the next folder (none when none is left); once it finds none, that page takes
    // them as events from here on.
    std::optional<std::string> take();

    // A page of the main window starts anew (loads, or opens its event stream again): until it has
    // taken what waits, a folder sent as an event could reach it before its handler exists.
    void page_started();

    // A folder handed over by a later launch, decided before that launch is answered: queued behind
    // those already waiting, with an id for `release`; none when kLimit folders wait (refused).
    std::optional<std::uint64_t> admit(std::string folder);
    // On the main loop, once for each admitted folder: when it is to be sent to the page as an event
    // now (`page_listens`: a page receives events, it has taken what waited since it started, and no
    // older folder waits), it leaves the list and comes back with a ticket for `sent`; otherwise it
    // stays for the page to take (or is gone already: the page took it).
    struct Release {
        std::uint64_t ticket;
        std::string folder;
    };
    std::optional<Release> release(std::uint64_t id, bool page_listens);
    // After the event went out on `ticket`: a page that started meanwhile may have got it before its
    // handler existed, so the folder is kept for that page too, first in line.
    void sent(std::uint64_t ticket, std::string folder);

  private:
    struct Entry {
        std::uint64_t id;
        std::string folder;
    };
    std::mutex mu_;
    std::deque<Entry> waiting_;
    std::uint64_t next_id_ = 1;
    bool page_takes_ = false;
    std::uint64_t pages_ = 0;  // pages started so far
};

// The state each subsystem owns, created once by the runtime and handed to that subsystem's
// commands. A subsystem that needs a new owner object adds a member here and takes it as a
// parameter of its register_commands.
struct Subsystems {
    PendingFolder pending;              // app
    servers::SessionCache sessions;     // servers
    deploy::LinkHintCache link_hint_cache;  // deploy (read by the project detection)
    ext::ExtensionsRoot ext_root;       // ext
    tools::Jobs jobs;                   // tools
    updater::Updater update;            // updater
    ai::Assistant ai;                   // ai
    shell::ShellHostSlot shell_host;    // shell (the tray's host)
};

// The commands of the application itself: activity, settings, app info, shell integration, the
// pending folder, quitting and the summaries.
void register_commands(CommandRegistry& r, Subsystems& s);
// Every subsystem's commands.
void register_all_commands(CommandRegistry& r, Subsystems& s);
// Every subsystem's data steps of the schema migration.
std::vector<MigrationStep> migration_steps();

class Runtime {
  public:
    // Runs the setup both modes share and registers every command. Throws SetupError.
    explicit Runtime(const SetupOptions& opts);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    AppState& state() { return *state_; }
    Subsystems& subsystems() { return *subs_; }
    Dispatcher& dispatcher() { return *dispatcher_; }

    // The router over the transport's window host; built once, when the transport has its windows.
    bridge::Router& make_router(bridge::WindowHost& host, bridge::Transport transport);

  private:
    std::unique_ptr<Subsystems> subs_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<bridge::Router> router_;
};

}  // namespace th::app
