/*
 * Keeps copies of files on disk with a database row for each, and lists, reads and cleans them up.
 * Both ways of making a copy go through store_copy, which prepares the origin's folder, fills a
 * new file and then inserts the row that names it. Listing uses the rows alone, while reading
 * looks up the path by row id and checks that it lies in the backups folder before opening it.
 * Since the file comes before its row, the orphan sweep must not run while a copy is being made:
 * it would take that copy for an orphan.
 */
#include "projects/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/ids.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "projects/files.hpp"
#include "projects/fsio.hpp"
#include "projects/paths.hpp"
#include "projects/services.hpp"

#include <set>

namespace fs = std::filesystem;

namespace th::projects {

namespace {

constexpr size_t kMaxNameBytes = 255;

// Turns an origin into its folder, making it if needed: "local:42" gives <data>/backups/local_42.
// Origins differing just in ":" and "_" share a folder; the uuid in each file name keeps their
// copies apart, and the rows keep the exact origin.
fs::path origin_folder(AppState& st, const std::string& origin) {
    std::string name = origin;
    for (char& c : name)
        if (c == ':') c = '_';
    // The origin names one folder directly below the backups folder, nothing else.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        throw AppError::access_denied("backup path");
    fs::path dir = st.data_dir / "backups" / name;
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw AppError::io(ec.message());
    // Copies of the user's and the servers' files: private like the rest of the data folder, whatever
    // the umask, and a folder made before that is tightened on its next copy.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fsio::throw_errno(errno);
    // lstat looks at the entry itself, so a link standing where the folder should be is refused
    // even when it points to a folder.
    struct stat sb {};
    if (::lstat(dir.c_str(), &sb) != 0) fsio::throw_errno(errno);
    if (!S_ISDIR(sb.st_mode)) throw AppError::io(dir.string() + ": not a folder");
    // The mask 07777 also covers the setuid, setgid and sticky bits, so 0755 and 01700 alike are
    // set back to 0700.
    if ((sb.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) fsio::throw_errno(errno);
    return dir;
}

// Creates the copy (never an existing file, never through a link), fills it with `fill` and records it.
template <class Fill>
void store_copy(AppState& st, const std::string& origin, const std::string& path, const std::string& file_name,
                Fill&& fill) {
    // This uuid is not the row's id, which gets one of its own below; the `file` column is what
    // ties the two together.
    fs::path file = origin_folder(st, origin) / backup_file_name(new_uuid(), file_name);
    int64_t size;
    {
        // The inner block ends before the insert, and a throw from `fill` skips the insert, so a
        // row is written just for a copy whose filling returned.
        fsio::Fd out = fsio::open_or_throw(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        size = static_cast<int64_t>(fill(out.get()));
    }
    // The database is locked after the bytes are written, so a long copy does not hold up other
    // users of the connection.
    try {
        auto db = st.db.lock();
        SQLite::Statement q(*db, "INSERT INTO backups (id,origin,path,file,ts,size) VALUES (?1,?2,?3,?4,?5,?6)");
        q.bind(1, new_uuid());
        q.bind(2, origin);
        q.bind(3, path);
        // The sweep compares this text with the paths it walks, character for character; both must
        // be built from st.data_dir in the same way, or live copies would look like orphans.
        q.bind(4, file.string());
        q.bind(5, now_rfc3339());
        q.bind(6, size);
        q.exec();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace

Json BackupEntry::to_json() const {
    // Read from a query of its own; the fields only give the JSON form.
    static const auto fields = std::make_tuple(
        record::field("id", nullptr, &BackupEntry::id), record::field("origin", nullptr, &BackupEntry::origin),
        record::field("path", nullptr, &BackupEntry::path), record::field("ts", nullptr, &BackupEntry::ts),
        record::field("size", nullptr, &BackupEntry::size));
    return record::to_json(*this, fields);
}

std::string backup_file_name(const std::string& uuid, const std::string& file_name) {
    std::string prefix = uuid + "_";
    std::string clean = fsio::sanitize_name(file_name);
    // A 36-character uuid makes a 37-byte prefix and leaves 218 bytes. The test keeps the unsigned
    // subtraction from wrapping round when the prefix alone fills the limit.
    size_t room = kMaxNameBytes > prefix.size() ? kMaxNameBytes - prefix.size() : 0;
    clean.resize(fsio::utf8_cut(clean, room));
    return prefix + clean;
}

void write_backup(AppState& st, const std::string& origin, const std::string& path, const std::string& file_name,
                  std::string_view bytes) {
    store_copy(st, origin, path, file_name, [&](int fd) {
        fsio::write_all(fd, bytes);
        return static_cast<uint64_t>(bytes.size());
    });
}

// Copies are of files the editor saved; a larger one is no copy of ours.
constexpr size_t kMaxBackupRead = 64 * 1024 * 1024;

// Saves the present content of a file, working from the open folder so that its path is not
// resolved again.
void backup_local_file(AppState& st, const std::string& project_id, const std::string& path, int dirfd,
                       const std::string& name) {
    struct stat sb {};
    // A failed stat ends quietly too, which covers a file that does not exist yet and so has
    // nothing to save.
    if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) return;
    // The entry can change after the stat, so links are refused again here and check_regular
    // repeats the type test on the opened descriptor. O_NONBLOCK keeps the open from waiting if a
    // pipe has taken the name.
    int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) fsio::throw_errno(errno);
    fsio::Fd in(raw);
    fsio::check_regular(in.get());
    store_copy(st, "local:" + project_id, path, name, [&](int fd) { return fsio::copy_all(in.get(), fd); });
}

std::vector<BackupEntry> list_backups(AppState& st, const std::string& origin, const std::string& path) {
    std::vector<BackupEntry> out;
    try {
        auto db = st.db.lock();
        SQLite::Statement q(*db,
                            "SELECT id,origin,path,ts,size FROM backups WHERE origin=?1 AND path=?2 ORDER BY ts DESC "
                            "LIMIT 50");
        q.bind(1, origin);
        q.bind(2, path);
        while (q.executeStep()) {
            BackupEntry e;
            e.id = q.getColumn(0).getString();
            e.origin = q.getColumn(1).getString();
            e.path = q.getColumn(2).getString();
            e.ts = q.getColumn(3).getString();
            e.size = q.getColumn(4).getInt64();
            out.push_back(std::move(e));
        }
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    return out;
}

std::string read_backup(AppState& st, const std::string& id) {
    // Stays empty when no row has the id, which is reported as "backup not found" once the
    // database is released.
    std::optional<std::string> file;
    try {
        auto db = st.db.lock();
        SQLite::Statement q(*db, "SELECT file FROM backups WHERE id=?1");
        q.bind(1, id);
        if (q.executeStep()) file = q.getColumn(0).getString();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    if (!file) throw error_msg("backup not found");
    // Both sides are made canonical before they are compared, so links or ".." in the stored path
    // cannot make a file elsewhere look as if it were inside. The folder itself is refused as
    // well.
    fs::path copy = canonical_path(fs::path(*file));
    fs::path folder = canonical_path(st.data_dir / "backups");
    if (!path_starts_with(copy, folder) || copy == folder) throw AppError::access_denied("backup path");
    fsio::Fd in = fsio::open_or_throw(copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    std::string bytes;
    fsio::read_regular(in.get(), bytes, kMaxBackupRead);
    return lossy_utf8(bytes);
}

void sweep_orphan_backups(AppState& st) {
    sweep_stale_saves(st);
    std::set<std::string> known;
    try {
        auto db = st.db.lock();
        SQLite::Statement q(*db, "SELECT file FROM backups");
        while (q.executeStep()) known.insert(q.getColumn(0).getString());
    } catch (const SQLite::Exception&) {
        return;  // without the rows nothing can be told an orphan
    }
    std::error_code ec;
    for (fs::directory_iterator origins(st.data_dir / "backups", ec), end; !ec && origins != end; origins.increment(ec)) {
        // A linked folder is passed over, so the sweep does not delete files in the place it
        // points to.
        if (!origins->is_directory(ec) || origins->is_symlink(ec)) continue;
        // Each origin folder has its own error code: a failure while walking one ends that
        // folder's loop and the next is still visited.
        std::error_code inner;
        for (fs::directory_iterator it(origins->path(), inner); !inner && it != end; it.increment(inner)) {
            // Real subfolders are left alone, but a link to a folder goes on to the test below
            // like a file.
            if (it->is_directory(inner) && !it->is_symlink(inner)) continue;
            if (!known.count(it->path().string())) {
                std::error_code rm;
                // Removing a link deletes the link and not its target. A failed removal is
                // ignored, and the file is tried again on the next sweep.
                fs::remove(it->path(), rm);
            }
        }
    }
}

}  // namespace th::projects
