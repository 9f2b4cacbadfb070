#pragma once
#include <string_view>
#include <utility>
#include <vector>

// Files carried inside the program, generated at build time by cmake/assets.cmake.
namespace th::embedded {

// The built page: (path such as "/index.html" or "/assets/index-<hash>.js", bytes).
const std::vector<std::pair<std::string_view, std::string_view>>& files();
// CHANGELOG.md of the source tree.
std::string_view changelog();

}  // namespace th::embedded
