#include "app/runtime.hpp"

#include <cstdlib>

#include "ai/services.hpp"
#include "deploy/services.hpp"
#include "core/state.hpp"
#include "projects/services.hpp"

namespace th::app {

void PendingFolder::set(std::optional<std::string> folder) {
    if (!folder) return;
    std::lock_guard lk(mu_);
    waiting_.push_front({next_id_++, std::move(*folder)});
}

std::optional<std::string> PendingFolder::take() {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
        page_takes_ = true;
        return std::nullopt;
    }
    std::string v = std::move(waiting_.front().folder);
    waiting_.pop_front();
    return v;
}

void PendingFolder::page_started() {
    std::lock_guard lk(mu_);
    ++pages_;
    page_takes_ = false;
}

std::optional<std::uint64_t> PendingFolder::admit(std::string folder) {
    std::lock_guard lk(mu_);
    if (waiting_.size() >= kLimit) return std::nullopt;
    const std::uint64_t id = next_id_++;
    waiting_.push_back({id, std::move(folder)});
    return id;
}

std::optional<PendingFolder::Release> PendingFolder::release(std::uint64_t id, bool page_listens) {
    std::lock_guard lk(mu_);
    // Behind an older folder it waits its turn: sent now, it would reach the page before that one.
    if (!page_listens || !page_takes_ || waiting_.empty() || waiting_.front().id != id) return std::nullopt;
    Release r{pages_, std::move(waiting_.front().folder)};
    waiting_.pop_front();
    return r;
}

void PendingFolder::sent(std::uint64_t ticket, std::string folder) {
    std::lock_guard lk(mu_);
    if (pages_ != ticket) waiting_.push_front({next_id_++, std::move(folder)});
}

void register_all_commands(CommandRegistry& r, Subsystems& s) {
    register_commands(r, s);
    projects::register_commands(r);
    servers::register_commands(r, s.sessions);
    deploy::register_commands(r, s.sessions);
    deploy::register_link_commands(r, s.sessions, s.link_hint_cache);
    ext::register_commands(r, s.ext_root);
    tools::register_commands(r, s.jobs);
    updater::register_commands(r, s.update);
    s.ai.ext_root = &s.ext_root;
    s.ai.sessions = &s.sessions;
    ai::register_commands(r, s.ai);
    ai::register_cli_commands(r, s.ai, s.ext_root);
    shell::register_commands(r, s.shell_host);
}

std::vector<MigrationStep> migration_steps() {
    return projects::migration_steps();
}

Runtime::Runtime(const SetupOptions& opts) : subs_(std::make_unique<Subsystems>()) {
    if (opts.test_hooks) {
        const char* ca = std::getenv("THB_TEST_UPDATE_CA");
        subs_->update.use_test_server(ca ? ca : "");
    }
    state_ = setup(opts, *subs_);
    dispatcher_ = std::make_unique<Dispatcher>(state_);
    register_all_commands(dispatcher_->registry(), *subs_);
    // What deploys of a program that was killed left on their servers goes at the next connection.
    deploy::owe_noted_leftovers(*state_, subs_->sessions, deploy::DeployLimits{}.remove);
}

Runtime::~Runtime() {
    // Running jobs still log and emit as they end: stop them while the state lives.
    subs_->jobs.stop_all();
    // Terminals emit their exit as their connection ends.
    subs_->sessions.disconnect_all();
}

bridge::Router& Runtime::make_router(bridge::WindowHost& host, bridge::Transport transport) {
    router_ = std::make_unique<bridge::Router>(*dispatcher_, host, transport);
    return *router_;
}

}  // namespace th::app
