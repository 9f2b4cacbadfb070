#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th {

// Fans named events out to the windows' transports. Emitting is fire-and-forget: a listener that
// throws is ignored. `target` names one window label; without it every window receives the event.
class EventBus {
  public:
    using Listener = std::function<void(const std::string& name, const Json& payload,
                                        const std::optional<std::string>& target)>;

    // Returns an id for unsubscribe.
    int subscribe(Listener l);
    void unsubscribe(int id);
    void emit(const std::string& name, const Json& payload,
              const std::optional<std::string>& target = std::nullopt);

  private:
    std::mutex mu_;
    int next_ = 1;
    std::vector<std::pair<int, std::shared_ptr<Listener>>> listeners_;
};

}  // namespace th
