#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "tarnik-update/agent.hpp"
#include "tarnik-update/check.hpp"

namespace th::update {

// The payload of "app-update-progress".
struct Progress {
    std::string stage;  // "download" or "verify"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double speed = 0;  // bytes per second since the body began
};
Json progress_json(const Progress& p);

struct DownloadOptions {
    AgentOptions agent;
    std::chrono::milliseconds progress_every{120};
    std::uint64_t max_body = 2ull * 1024 * 1024 * 1024;
};

inline constexpr std::uint64_t kMinPackage = 65536;
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kHashMismatch = "امضای بسته دانلودشده با نسخه منتشرشده مطابقت ندارد";

// "update-<version>" in `folder`; the partial file adds ".part".
std::filesystem::path package_path(const std::filesystem::path& folder, const std::string& version);

// Streams the package of `check` into the partial file, hashing it on the way, and renames it to its
// final name once the checksum and the minimum size hold. `cancel` is read between pieces. Returns
// the final path; throws AppError with the failure text (see the download's failure table in the
// README of this folder's callers).
std::filesystem::path download_update(const CheckResult& check, const std::filesystem::path& folder,
                                      const std::atomic<bool>& cancel,
                                      const std::function<void(const Progress&)>& emit,
                                      const DownloadOptions& options);

}  // namespace th::update
