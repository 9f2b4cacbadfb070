/*
 * Looks up a command by name, runs its handler where its mode demands and passes the result or the
 * error text to a responder. invoke runs Quick commands on the calling thread, so it belongs on
 * the main executor; call gets there by posting and then blocks for the answer.
 */
#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <future>

#include "core/error.hpp"
#include "core/state.hpp"

namespace th {

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// ---- dispatch -----------------------------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

namespace {
void run_handler(AppState& st, const Handler& h, const Args& args, const Responder& respond) {
    Json result;
    try {
        result = h(st, args);
    } catch (const InvalidArgs& e) {
        respond(false, Json(e.text));
        return;
    } catch (...) {
        respond(false, serialize_app_error(current_exception_as_app_error()));
        return;
    }
    // Outside the try, so a responder that throws here is not called again with an error.
    respond(true, std::move(result));
}
}  // namespace

bool Dispatcher::invoke(const std::string& name, Json args, Responder respond) {
    const CommandRegistry::Entry* e = registry_.find(name);
    // The responder is not called for an unknown name; the caller has to answer.
    if (!e) return false;
    if (e->mode == Mode::Quick) {
        run_handler(*state_, e->handler, Args(name, std::move(args)), respond);
        return true;
    }
    // The job owns copies of the state pointer and handler, so it does not depend on this
    // Dispatcher.
    auto job = [st = state_, h = e->handler, name, args = std::move(args), respond]() mutable {
        run_handler(*st, h, Args(name, std::move(args)), respond);
    };
    if (e->mode == Mode::Long)
        state_->exec.start_long(std::move(job));
    else
        state_->exec.spawn(std::move(job));
    return true;
}

std::pair<bool, Json> Dispatcher::call(const std::string& name, Json args) {
    // Shared because the posted function may return before a Task or Long handler answers.
    auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto fut = p->get_future();
    state_->exec.post_main([this, p, name, args = std::move(args)]() mutable {
        bool found = invoke(name, std::move(args), [p](bool ok, Json v) {
            p->set_value({ok, std::move(v)});
        });
        if (!found) p->set_value({false, Json(not_found_text(name))});
    });
    return fut.get();
}

}  // namespace th
