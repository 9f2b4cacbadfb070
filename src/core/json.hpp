#pragma once
#include <nlohmann/json.hpp>

namespace th {
// Records keep their declared field order; values built as summaries sort their keys where asked.
using Json = nlohmann::ordered_json;
}  // namespace th
