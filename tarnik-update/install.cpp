/*
 * Swaps the program file for a downloaded package by writing a complete copy next to it and
 * renaming that into place, so the program's name never refers to a half-written file.
 * install_update drives the steps and turns failures up to the final rename into thrown errors,
 * moving the old program back if the copy or that rename fails. What follows, removing the package
 * and updating the desktop entry, is best effort and reports nothing. The side copy stays on disk
 * until remove_old_exe is called.
 */
#include "tarnik-update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "tarnik-update/download.hpp"
#include "tarnik-update/sha256.hpp"

namespace th::update {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Copies `from` to a new file `to` (mode 0755) and flushes it to the disk.
std::error_code copy_flushed(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return last_error();
    // O_TRUNC clears what an interrupted installation left behind; O_NOFOLLOW makes the open fail
    // if the name is a symbolic link, so nothing is written through it.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (out < 0) {
        // Taken before close, which may overwrite errno.
        auto ec = last_error();
        ::close(in);
        return ec;
    }
    std::error_code ec;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = last_error();
            break;
        }
        if (n == 0) break;
        // write may accept less than asked: with n = 65536 and w = 40000, the next round writes
        // the remaining 25536 bytes.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ec = last_error();
                break;
            }
            off += w;
        }
        if (ec) break;
    }
    // The umask may have narrowed the mode given to open.
    if (!ec && ::fchmod(out, 0755) != 0) ec = last_error();
    if (!ec && ::fsync(out) != 0) ec = last_error();
    // close can report a late write error; an earlier error takes precedence.
    if (::close(out) != 0 && !ec) ec = last_error();
    ::close(in);
    return ec;
}

}  // namespace

fs::path old_exe_path(const fs::path& exe) {
    fs::path old = exe;
    old += ".old";
    return old;
}

void install_update(const InstallJob& job) {
    // The file may have changed since it was verified.
    std::string digest;
    try {
        digest = sha256_file(job.package);
    } catch (const fs::filesystem_error& e) {
        throw error_msg(e.code().message());
    }
    // The comparison is exact and sha256_file yields lower-case digits, so job.sha256 must be
    // lower case too.
    if (!job.sha256.empty() && digest != job.sha256) throw error_msg(kHashMismatch);

    const fs::path old = old_exe_path(job.exe);
    fs::path fresh = job.exe;
    fresh += ".new";
    std::error_code ec;
    fs::remove(old, ec);
    fs::rename(job.exe, old, ec);
    if (ec) throw error_msg(kMoveAsideFailed + ec.message());

    ec = copy_flushed(job.package, fresh);
    if (!ec) fs::rename(fresh, job.exe, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(fresh, ignored);
        // Rolls back with a separate error code, so ec still holds the cause for the message.
        fs::rename(old, job.exe, ignored);
        throw error_msg(kCopyFailed + ec.message());
    }
    fs::remove(job.package, ec);
    record_installed_version(job.desktop_entry, job.version);
}

void remove_old_exe(const fs::path& exe) {
    std::error_code ec;
    fs::remove(old_exe_path(exe), ec);
}

void record_installed_version(const fs::path& entry, const std::string& version) {
    static const std::string key = "X-TarnikHub-Version=";
    std::error_code ec;
    if (!fs::is_regular_file(entry, ec)) return;
    std::ifstream in(entry, std::ios::binary);
    if (!in) return;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    in.close();

    bool found = false;
    for (auto& line : lines)
        if (line.starts_with(key)) {
            line = key + version;
            found = true;
        }
    // Placed directly after the header so that the line belongs to that group; without such a
    // header the entry is left as it is.
    if (!found) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == "[Desktop Entry]") {
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, key + version);
                found = true;
                break;
            }
        if (!found) return;
    }
    // Written beside the entry and renamed over it, so a failed write leaves the old entry whole.
    fs::path tmp = entry;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        for (const auto& line : lines) out << line << '\n';
        if (!out.flush()) {
            fs::remove(tmp, ec);
            return;
        }
    }
    fs::rename(tmp, entry, ec);
    if (ec) fs::remove(tmp, ec);
}

}  // namespace th::update
