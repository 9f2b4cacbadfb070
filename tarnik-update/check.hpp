#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "tarnik-update/agent.hpp"

namespace th::update {

// What one successful check produces; the package's address and checksum stay in the back end.
struct CheckResult {
    std::string current;
    std::string version;  // as the manifest wrote it
    std::string date;
    std::vector<std::string> notes;
    std::string url;     // this platform's package, or empty
    std::string sha256;  // lower case, or empty
    std::uint64_t size = 0;
    bool available = false;
};

inline constexpr std::uint64_t kManifestLimit = 10u * 1024 * 1024;

// Fetches and reads the manifest at `url`. Throws AppError with the failure text: the request's
// failure after a fixed prefix, a failure while reading the body alone, or the invalid-manifest text.
CheckResult check_for_update(const std::string& url, std::string_view current, const AgentOptions& options);

// The answer the page receives: {available, current, version, date, notes, size, external_url}.
Json update_info(const CheckResult& r);

}  // namespace th::update
