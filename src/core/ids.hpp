#pragma once
#include <string>

namespace th {
// A random UUID v4, lower-case with hyphens.
std::string new_uuid();
}  // namespace th
