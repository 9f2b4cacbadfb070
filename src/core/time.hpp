#pragma once
#include <chrono>
#include <string>

namespace th {

// The recorded-time text of every table: UTC RFC 3339 with "+00:00" and the fraction of a second in
// 0, 3, 6 or 9 digits as needed.
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace th
