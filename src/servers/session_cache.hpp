#pragma once
#include <string>
#include <vector>

#include "core/keyed_map.hpp"

namespace th::servers {

struct SshSession;  // the SSH helper's

// The open SSH sessions by server id; owned by the servers subsystem, created by the runtime.
class SessionCache : public KeyedMap<SshSession> {
  public:
    // The ids of the servers with an open session, in the map's own order.
    std::vector<std::string> connected_ids() const { return keys(); }
};

}  // namespace th::servers
