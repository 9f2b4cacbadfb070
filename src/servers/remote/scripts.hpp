#pragma once
// The programs the server commands run on servers, each from its file beside this header, embedded at
// build time without its comment lines (cmake/scripts.cmake).
#include <string_view>

namespace th::servers::remote {

std::string_view probe();       // probe.sh
std::string_view root_paths();  // root_paths.sh

}  // namespace th::servers::remote
