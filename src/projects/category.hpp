#pragma once
#include <string>
#include <string_view>

namespace th {

// "public", "private", "tools" or "" from the names of the folders that contain the project folder;
// the nearest one that is a known keyword wins, the project folder's own name never counts.
std::string category_from_path(std::string_view path);

}  // namespace th
