#include "projects/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "projects/backups.hpp"
#include "projects/fsio.hpp"
#include "projects/paths.hpp"

namespace fs = std::filesystem;

namespace th::projects {

Json FileEntry::to_json() const {
    static const auto fields = std::make_tuple(
        record::field("name", nullptr, &FileEntry::name), record::field("path", nullptr, &FileEntry::path),
        record::field("isDir", nullptr, &FileEntry::is_dir), record::field("size", nullptr, &FileEntry::size),
        record::field("modified", nullptr, &FileEntry::modified),
        record::field("permissions", nullptr, &FileEntry::permissions));
    return record::to_json(*this, fields);
}

void sort_file_entries(std::vector<FileEntry>& entries) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(fsio::to_lower_utf8(entries[i].name), i);
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::string temp_save_name(const std::string& file_name, const std::string& hex8) {
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name + ".thb-tmp-" + hex8;
    return file_name.substr(0, dot) + ".thb-tmp-" + hex8;
}

std::vector<FileEntry> list_project_dir(AppState& st, const std::string& project_id, const std::string& path) {
    auto r = resolve_project_path(st, project_id, path);
    fsio::Fd dfd = fsio::open_or_throw(r.full, O_RDONLY | O_DIRECTORY);
    DIR* dir = ::fdopendir(dfd.get());
    if (!dir) fsio::throw_errno(errno);
    int fd = dfd.release();
    std::string prefix = project_relative_path(r.root, r.full);
    if (!prefix.empty()) prefix += '/';

    std::vector<FileEntry> out;
    while (dirent* de = ::readdir(dir)) {
        std::string_view name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat sb {};
        if (::fstatat(fd, de->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FileEntry e;
        e.name = lossy_utf8(name);
        e.path = prefix + e.name;
        e.is_dir = S_ISDIR(sb.st_mode);
        e.size = e.is_dir ? 0 : static_cast<uint64_t>(sb.st_size);
        if (sb.st_mtim.tv_sec >= 0) e.modified = static_cast<int64_t>(sb.st_mtim.tv_sec);
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    sort_file_entries(out);
    return out;
}

std::string read_project_text(AppState& st, const std::string& project_id, const std::string& path) {
    auto r = resolve_project_path(st, project_id, path);
    struct stat sb {};
    if (::stat(r.full.c_str(), &sb) != 0) fsio::throw_errno(errno);
    if (static_cast<uint64_t>(sb.st_size) > kMaxTextFile) throw error_code(codes::FILE_TOO_LARGE);
    fsio::Fd in = fsio::open_or_throw(r.full, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    std::string bytes;
    fsio::read_all(in.get(), bytes);
    if (bytes.size() > kMaxTextFile) throw error_code(codes::FILE_TOO_LARGE);
    if (std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
        throw error_code(codes::BINARY_FILE);
    return lossy_utf8(bytes);
}

void write_project_file(AppState& st, const std::string& project_id, const std::string& path, std::string_view bytes) {
    auto r = resolve_project_path(st, project_id, path);
    // The project folder itself is no file: refuse before anything is made beside it.
    if (r.full == canonical_path(r.root)) fsio::throw_errno(EISDIR);
    backup_local_file(st, project_id, path, r.full);

    std::error_code ec;
    fs::create_directories(r.full.parent_path(), ec);
    if (ec) throw AppError::io(ec.message());

    struct stat old {};
    bool keep_mode = ::lstat(r.full.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    fs::path tmp = r.full.parent_path() / temp_save_name(r.full.filename().string(), new_uuid().substr(0, 8));
    {
        fsio::Fd out = fsio::open_or_throw(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        try {
            if (keep_mode && ::fchmod(out.get(), old.st_mode & 07777) != 0) fsio::throw_errno(errno);
            fsio::write_all(out.get(), bytes);
            if (::fsync(out.get()) != 0) fsio::throw_errno(errno);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::rename(tmp.c_str(), r.full.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fsio::throw_errno(err);
    }
}

void create_project_entry(AppState& st, const std::string& project_id, const std::string& path, bool is_dir) {
    auto r = resolve_project_path(st, project_id, path, LastLink::Keep);
    struct stat sb {};
    if (::lstat(r.full.c_str(), &sb) == 0) throw error_code(codes::ALREADY_EXISTS);
    std::error_code ec;
    if (is_dir) {
        fs::create_directories(r.full, ec);
        if (ec) throw AppError::io(ec.message());
        return;
    }
    fs::create_directories(r.full.parent_path(), ec);
    if (ec) throw AppError::io(ec.message());
    int fd = ::open(r.full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) throw error_code(codes::ALREADY_EXISTS);
        fsio::throw_errno(errno);
    }
    ::close(fd);
}

void rename_project_entry(AppState& st, const std::string& project_id, const std::string& from, const std::string& to) {
    auto src = resolve_project_path(st, project_id, from, LastLink::Keep);
    auto dst = resolve_project_path(st, project_id, to, LastLink::Keep);
    struct stat sb {};
    if (::lstat(dst.full.c_str(), &sb) == 0) throw error_code(codes::ALREADY_EXISTS);
    if (::renameat2(AT_FDCWD, src.full.c_str(), AT_FDCWD, dst.full.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EEXIST) throw error_code(codes::ALREADY_EXISTS);
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace flag: plain rename after the test above.
        if (::rename(src.full.c_str(), dst.full.c_str()) == 0) return;
        err = errno;
    }
    fsio::throw_errno(err);
}

void delete_project_entry(AppState& st, const std::string& project_id, const std::string& path) {
    auto r = resolve_project_path(st, project_id, path, LastLink::Keep);
    if (r.full == canonical_path(r.root)) throw AppError::access_denied("cannot delete the project root");
    struct stat sb {};
    if (::lstat(r.full.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        std::error_code ec;
        fs::remove_all(r.full, ec);
        if (ec) throw AppError::io(ec.message());
        return;
    }
    backup_local_file(st, project_id, path, r.full);
    if (::unlink(r.full.c_str()) != 0) fsio::throw_errno(errno);
}

}  // namespace th::projects
