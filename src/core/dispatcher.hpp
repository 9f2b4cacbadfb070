#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/args.hpp"
#include "core/command_registry.hpp"
#include "core/json.hpp"

namespace th {

struct AppState;

// Exactly one answer: ok with the result, or not ok with the error string as a JSON value.
using Responder = std::function<void(bool ok, Json value)>;

// Runs registered commands in their mode and turns every failure into the error string.
class Dispatcher {
  public:
    explicit Dispatcher(std::shared_ptr<AppState> state);

    // Where the subsystems register their commands (before the first invoke).
    CommandRegistry& registry() { return registry_; }
    const CommandRegistry& registry() const { return registry_; }

    // Called on the main executor. Returns false when the name is not a registered command (the
    // transport then answers "Command <name> not found"). Quick commands answer before this returns;
    // the others answer from the task pool or their own thread.
    bool invoke(const std::string& name, Json args, Responder respond);

    // For tests and the headless transport: invokes and waits for the answer. Unknown names answer
    // {false, "Command <name> not found"}.
    std::pair<bool, Json> call(const std::string& name, Json args);

    AppState& state() { return *state_; }
    std::shared_ptr<AppState> state_ptr() { return state_; }

  private:
    std::shared_ptr<AppState> state_;
    CommandRegistry registry_;
};

std::string not_found_text(std::string_view name);

}  // namespace th
