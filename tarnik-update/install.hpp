#pragma once
#include <filesystem>
#include <string>

namespace th::update {

// What an installation needs: the verified package, the checksum it was verified against, the version
// it carries, the program file to replace and the desktop entry that records the installed version.
struct InstallJob {
    std::filesystem::path package;
    std::string sha256;
    std::string version;
    std::filesystem::path exe;
    std::filesystem::path desktop_entry;
};

inline constexpr const char* kMoveAsideFailed = "جایگزینی فایل برنامه ممکن نیست (دسترسی پوشه نصب): ";
inline constexpr const char* kCopyFailed = "نصب نسخه جدید ناموفق بود: ";

// The program's side copy: its path followed by ".old".
std::filesystem::path old_exe_path(const std::filesystem::path& exe);

// Replaces the program file with the package: the package is hashed again, the program moved aside to
// its side copy (a stale one removed first), the package copied in beside it (mode 0755, flushed) and
// renamed over the program; a failed copy moves the program back. The package is removed afterwards
// and the entry's version line rewritten when the entry exists. Throws AppError with the failure text.
void install_update(const InstallJob& job);

// Removes the side copy a self-update left beside `exe`; every failure is ignored.
void remove_old_exe(const std::filesystem::path& exe);

// Rewrites the line "X-TarnikHub-Version=" of an existing desktop entry (adding it to the entry's
// first group when missing); a missing entry is left missing. Failures are ignored.
void record_installed_version(const std::filesystem::path& entry, const std::string& version);

}  // namespace th::update
