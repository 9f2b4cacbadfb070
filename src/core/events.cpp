/*
 * Keeps the listeners in a list guarded by a mutex and calls them for each event.
 */
#include "core/events.hpp"

#include <algorithm>

namespace th {

int EventBus::subscribe(Listener l) {
    std::lock_guard lk(mu_);
    int id = next_++;
    listeners_.emplace_back(id, std::make_shared<Listener>(std::move(l)));
    return id;
}

void EventBus::unsubscribe(int id) {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

void EventBus::emit(const std::string& name, const Json& payload, const std::optional<std::string>& target) {
    // Listeners run without the lock, so one may subscribe or unsubscribe during its call; the
    // shared pointer keeps a just removed one alive.
    std::vector<std::shared_ptr<Listener>> copy;
    {
        std::lock_guard lk(mu_);
        for (auto& p : listeners_) copy.push_back(p.second);
    }
    for (auto& l : copy) {
        try {
            (*l)(name, payload, target);
        } catch (...) {
        }
    }
}

}  // namespace th
