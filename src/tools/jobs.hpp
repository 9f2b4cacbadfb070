#pragma once
#include <cstddef>

#include "core/keyed_map.hpp"

namespace th::tools {

struct Job;  // the job runner's

// The running jobs by id; owned by the tools subsystem, created by the runtime.
class Jobs : public KeyedMap<Job> {
  public:
    std::size_t running() const { return size(); }
};

}  // namespace th::tools
