#pragma once
// Unpacking an extension archive (zip, tar, tar.gz/bz2/xz) in process. The archive may be hostile:
// only plain folders and files are written, each below the target folder.
#include <cstdint>
#include <filesystem>

namespace th::ext {

struct ArchiveLimits {
    std::uint64_t max_entries = 20'000;
    std::uint64_t max_entry_bytes = 256ull << 20;
    std::uint64_t max_total_bytes = 1ull << 30;
};

// Extracts into `target` (created when missing). An absolute or ".." path, a symbolic or hard link,
// a device, FIFO or socket, too many entries, an entry or a total too big, or an unreadable archive
// fail with "cannot extract archive: <reason>". Modes keep only the owner's execute bit; no owner,
// ACL or set-id bit is restored.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     const ArchiveLimits& limits = {});

}  // namespace th::ext
