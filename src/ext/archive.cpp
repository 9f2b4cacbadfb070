/*
 * Unpacks an archive by letting libarchive read it while the code here creates the folders and
 * files itself, so nothing but the execute bit is taken over from an entry's attributes. Each
 * entry goes through the same path: its name, type and stated size are checked, its folders are
 * made, then its data is copied under the limits. A refusal throws at once and leaves what earlier
 * entries wrote in the target, so the caller has to deal with a half-filled folder.
 */
#include "ext/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

AppError refused(const std::string& reason) {
    return error_msg("cannot extract archive: " + reason);
}

// Frees the reader on every way out, the many throws included.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};

// Declared inside the entry loop, it closes each file before the next entry, so open files do not
// pile up.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The entry's path split into plain names; refuses absolute and parent paths. Both separators
// count, so a name written on another system cannot climb out either.
std::vector<std::string> safe_components(const std::string& name) {
    if (name.empty()) throw refused("empty path");
    if (name.front() == '/' || name.front() == '\\') throw refused("absolute path: " + name);
    // A ':' in second place counts as a drive prefix like "C:", so a plain file called "a:b" is
    // refused as well.
    if (name.size() >= 2 && name[1] == ':') throw refused("absolute path: " + name);
    std::vector<std::string> parts;
    std::string cur;
    // "a/./b//c" gives a, b and c. A ".." is refused wherever it stands, even in "a/../b", which
    // would stay inside the target.
    auto flush = [&] {
        if (cur == "..") throw refused("path leaves the folder: " + name);
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\') flush();
        else cur += c;
    }
    // The last name has no separator after it and would be lost without this call.
    flush();
    return parts;
}

// Creates each missing folder below target; an existing non-folder on the way is an error.
void make_folders(const fs::path& target, const std::vector<std::string>& parts, std::size_t count) {
    fs::path p = target;
    for (std::size_t i = 0; i < count; ++i) {
        p /= parts[i];
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
            throw refused(p.filename().string() + ": " + std::strerror(errno));
        // mkdir also reports EEXIST for a file or a link, so what is there has to be looked at.
        // lstat does not follow links, which means that a link to a folder is refused too.
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw refused("not a folder: " + parts[i]);
    }
}

}  // namespace

void extract_archive(const fs::path& archive_path, const fs::path& target, const ArchiveLimits& limits) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw AppError::io(ec.message());

    Reader r;
    // Only these formats and compressions are switched on; anything else fails as unreadable.
    archive_read_support_format_tar(r.a);
    archive_read_support_format_zip(r.a);
    archive_read_support_filter_gzip(r.a);
    archive_read_support_filter_bzip2(r.a);
    archive_read_support_filter_xz(r.a);
    if (archive_read_open_filename(r.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        throw refused(lossy_utf8(archive_error_string(r.a) ? archive_error_string(r.a) : "cannot open"));

    std::uint64_t entries = 0, total = 0;
    std::vector<char> buf(1 << 17);
    archive_entry* e = nullptr;
    for (;;) {
        int rc = archive_read_next_header(r.a, &e);
        if (rc == ARCHIVE_EOF) break;
        // libarchive's codes fall as things get worse: at ARCHIVE_WARN the entry is still usable,
        // below it reading stops.
        if (rc < ARCHIVE_WARN)
            throw refused(lossy_utf8(archive_error_string(r.a) ? archive_error_string(r.a) : "read error"));
        // Every header counts, folders and "./" too; with a limit of 20000 the 20001st entry is
        // refused.
        if (++entries > limits.max_entries)
            throw refused("more than " + std::to_string(limits.max_entries) + " entries");
        const char* raw = archive_entry_pathname(e);
        std::string name = lossy_utf8(raw ? raw : "");
        auto parts = safe_components(name);
        if (archive_entry_hardlink(e)) throw refused("hard link: " + name);
        auto type = archive_entry_filetype(e);
        if (type == AE_IFLNK || archive_entry_symlink(e)) throw refused("symbolic link: " + name);
        if (type != AE_IFREG && type != AE_IFDIR) throw refused("special file: " + name);
        // This refuses early on the size the entry states. An entry may state none, so the bytes
        // are counted again while reading.
        if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > limits.max_entry_bytes)
            throw refused("entry too big: " + name);
        if (parts.empty()) continue;  // "./" itself
        if (type == AE_IFDIR) {
            make_folders(target, parts, parts.size());
            continue;
        }
        make_folders(target, parts, parts.size() - 1);
        fs::path file = target;
        for (const auto& p : parts) file /= p;
        // The mode takes effect only when open creates the file; a later entry of the same name
        // empties it and keeps the first mode.
        mode_t mode = (archive_entry_perm(e) & S_IXUSR) ? 0755 : 0644;
        // O_NOFOLLOW covers just the last name of the path; make_folders has checked the ones
        // above it. O_NONBLOCK keeps open from waiting on a FIFO.
        Fd out;
        // Never through a link and never onto anything but a regular file of an earlier entry.
        out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (out.fd < 0) throw refused(name + ": " + std::strerror(errno));
        struct stat st{};
        // Looks at the file that was opened, not at the path again, so the answer holds for what
        // is written below.
        if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw refused("not a file: " + name);
        std::uint64_t written = 0;
        for (;;) {
            la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0)
                throw refused(lossy_utf8(archive_error_string(r.a) ? archive_error_string(r.a) : "read error"));
            // Both counts are raised before the write, so a block that passes a limit never
            // reaches the disk.
            written += static_cast<std::uint64_t>(n);
            total += static_cast<std::uint64_t>(n);
            if (written > limits.max_entry_bytes) throw refused("entry too big: " + name);
            if (total > limits.max_total_bytes) throw refused("content too big in all");
            const char* p = buf.data();
            std::size_t left = static_cast<std::size_t>(n);
            // write may take only part of the block, so the rest is offered again; an interrupted
            // call is simply repeated.
            while (left > 0) {
                ssize_t w = ::write(out.fd, p, left);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw refused(name + ": " + std::strerror(errno));
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
    }
}

}  // namespace th::ext
