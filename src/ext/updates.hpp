#pragma once
// Installed items with a recorded source: listing them, checking for a newer version and installing
// them again from where they came from.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ext/install.hpp"

namespace th::ext {

struct UpdateStatus {
    std::string kind, id, origin, current, latest;
    bool available = false;
    std::string note;
    Json to_json() const;
};

std::vector<UpdateStatus> ext_tracked(ExtEnv env);
UpdateStatus check_update(ExtEnv env, const std::string& kind, const std::string& id, const InstallOptions& opts = {});
std::vector<InstallReport> update_extension(ExtEnv env, const std::string& kind, const std::string& id,
                                            const InstallOptions& opts = {});

}  // namespace th::ext
