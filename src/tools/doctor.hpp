#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace th {
struct AppState;
}

namespace th::tools {

struct DevPort {
    uint16_t port;
    std::string name;
};

// The development ports the doctor watches, in the order it reports them.
const std::vector<DevPort>& dev_ports();

struct DoctorConfig {
    std::filesystem::path proc = "/proc";
    // Every program the doctor runs is stopped at this limit; a check reads that as no output.
    std::chrono::milliseconds program_limit = std::chrono::seconds(30);
    // The outside services the network check connects to, in order.
    std::vector<std::pair<std::string, uint16_t>> hosts = {
        {"registry.npmjs.org", 443}, {"github.com", 443},        {"index.crates.io", 443},
        {"pypi.org", 443},           {"api.anthropic.com", 443}, {"api.openai.com", 443},
    };
    std::chrono::milliseconds connect_limit = std::chrono::seconds(5);
};

// Every check, one EnvCheck record each, in order. Reads only; never fails because of a check.
Json resolver_scan(const DoctorConfig& cfg = {});

// Applies the fix a check offers and answers its output; logs "Resolver fix applied: <id>" on success.
// Errors: "unknown fix", "UAC_CANCELLED", a failing fix's output, "IO: ..." when it cannot start.
std::string resolver_fix(AppState& st, const std::string& id, const DoctorConfig& cfg = {});

// Force-stops the processes listening on a development port (never this application itself) and
// answers one line each, or "port is free"; logs on success. Error: "not a known development port".
std::string resolver_free_port(AppState& st, uint16_t port, const DoctorConfig& cfg = {});

}  // namespace th::tools
