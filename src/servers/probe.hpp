#pragma once
#include <string_view>

#include "core/json.hpp"

namespace th::servers {

// The script server_connect runs to describe a server: KEY=value lines and one TOOL=<name> per
// installed server tool.
extern const std::string_view kProbeScript;

// The probe object: every KEY=value line under its lower-cased key (later lines win, values trimmed),
// "tools" in printed order and "sudo"; keys in byte order.
Json parse_probe(std::string_view output, bool sudo);

}  // namespace th::servers
