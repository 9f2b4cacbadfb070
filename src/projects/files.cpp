/*
 * Lists, reads, saves, creates, renames and deletes entries inside a project folder. Each
 * operation first resolves the given path against the project, and the changing ones then hold the
 * parent folder open and work on names relative to that descriptor, so a folder moved or swapped
 * meanwhile does not redirect them. A save writes a complete file first and gives it the target's
 * name last. Replacing saves also keep a note in the data folder, which the sweep uses to remove
 * temporary files left behind.
 */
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
#include "core/json.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/backups.hpp"
#include "projects/fsio.hpp"
#include "projects/paths.hpp"

namespace fs = std::filesystem;

namespace th::projects {

Json FileEntry::to_json() const {
    // Built on the first call and reused after it. A new member of FileEntry reaches the JSON only
    // when it gets a field here.
    static const auto fields = std::make_tuple(
        record::field("name", nullptr, &FileEntry::name), record::field("path", nullptr, &FileEntry::path),
        record::field("isDir", nullptr, &FileEntry::is_dir), record::field("size", nullptr, &FileEntry::size),
        record::field("modified", nullptr, &FileEntry::modified),
        record::field("permissions", nullptr, &FileEntry::permissions));
    return record::to_json(*this, fields);
}

// Lower-cases each name once, sorts indexes instead of the entries, then moves the entries into
// their new order.
void sort_file_entries(std::vector<FileEntry>& entries) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(fsio::to_lower_utf8(entries[i].name), i);
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Folder "zeta" with files "B.txt" and "a.txt" comes out as zeta, a.txt, B.txt: the folder
    // test decides first, and "a.txt" sorts before "b.txt".
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

// The result has 17 bytes. Both the save and the sweep build the name here, so a change keeps them
// in step, but temporary files noted under an older pattern would no longer be found.
std::string temp_save_name(const std::string&, const std::string& hex8) {
    // Not derived from the target's name: a target near the length limit must still be savable.
    return ".thb-tmp-" + hex8;
}

namespace {

// A save over an old file leaves a note in the data folder naming its temporary file, so that one cut
// short (the program killed between writing and renaming) can be found and removed at the next
// start without walking every project for names that merely look like ours.
fs::path save_notes_dir(const AppState& st) {
    return st.data_dir / "saving";
}

// Upper-case digits are refused too. The sweep tests a note's file name with this before making it
// part of a name to delete.
bool is_hex8(std::string_view s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Lives as long as the save it describes: the constructor writes the note and the destructor
// removes it, whether the save succeeded or threw.
class SaveNote {
  public:
    // Best effort: a save goes on without its note when the data folder cannot take one.
    SaveNote(const AppState& st, const std::string& hex8, const std::string& project_id, const std::string& path)
        : file_(save_notes_dir(st) / hex8) {
        // The error is ignored because the folder usually exists already; if it is really missing,
        // the open below fails and the save runs without a note.
        std::error_code ec;
        fs::create_directory(file_.parent_path(), ec);
        // O_EXCL keeps two saves that drew the same digits from sharing a note, and mode 0600
        // keeps the noted path readable by the owner only.
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        fsio::Fd out(fd);
        try {
            // remove_stale_temp reads these same two keys, so both places must change together.
            fsio::write_all(out.get(), Json{{"projectId", project_id}, {"path", path}}.dump());
            written_ = true;
        } catch (const AppError&) {
            ::unlink(file_.c_str());
        }
    }
    SaveNote(const SaveNote&) = delete;
    SaveNote& operator=(const SaveNote&) = delete;
    ~SaveNote() {
        if (written_) ::unlink(file_.c_str());
    }

  private:
    fs::path file_;
    // Stays false when the note was not created or not fully written, so the destructor does not
    // remove a note belonging to another save.
    bool written_ = false;
};

// A new file is written unnamed and named once whole: a save cut short leaves nothing in the folder,
// so it needs neither a temporary name nor a note. False where the folder's filesystem makes no
// unnamed files or /proc is missing, and when the name was taken meanwhile: the save then goes the
// named way.
bool save_unnamed(int dir, const char* name, std::string_view bytes, bool flush) {
    // The file has no name yet, so the kernel frees it when the descriptor closes, also when a
    // write below throws.
    int raw = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (raw < 0) return false;
    fsio::Fd out(raw);
    fsio::write_all(out.get(), bytes);
    if (flush && ::fsync(out.get()) != 0) fsio::throw_errno(errno);
    // The /proc link lets linkat name an open file without special privileges; AT_SYMLINK_FOLLOW
    // makes it link the file and not the /proc entry.
    const std::string self = "/proc/self/fd/" + std::to_string(out.get());
    // linkat does not replace an existing name, so a file that appeared meanwhile survives and is
    // reported as EEXIST.
    if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST || errno == ENOENT) return false;
    fsio::throw_errno(errno);
}

// Removes the temporary file a note names when it is still a regular file of that name beside the
// target, reached beneath the project folder without following a link.
void remove_stale_temp(AppState& st, const std::string& hex8, const std::string& note_text) {
    // A note that is no JSON or lacks a key throws here; the sweep catches that and drops the
    // note.
    Json note = Json::parse(note_text);
    auto r = resolve_project_path(st, note.at("projectId").get<std::string>(), note.at("path").get<std::string>(),
                                  LastLink::Keep);
    Held h = hold_parent(r);
    // The digits come from the note's own file name, not its content, so a note can lead only to
    // names of the temporary pattern.
    std::string tmp = temp_save_name(h.name, hex8);
    struct stat sb {};
    if (::fstatat(h.parent.get(), tmp.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode))
        ::unlinkat(h.parent.get(), tmp.c_str(), 0);
}

}  // namespace

// Must run before saves begin: it cannot tell the note of a running save from an abandoned one and
// would remove both that note and its temporary file.
void sweep_stale_saves(AppState& st) {
    const fs::path dir = save_notes_dir(st);
    std::error_code ec;
    // A missing notes folder sets ec, so the loop ends before its first round.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        try {
            // O_NONBLOCK keeps a pipe lying in this folder from hanging the open; read_regular
            // then refuses it.
            int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fsio::Fd in(fd);
                std::string text;
                fsio::read_regular(in.get(), text, 64 * 1024);
                if (is_hex8(name)) remove_stale_temp(st, name, text);
            }
        } catch (...) {
            // A note that cannot be followed any more (project gone, folder moved) is dropped.
        }
        // Removed whether or not the temporary file was found, so a bad note is not tried again at
        // each start.
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

std::vector<FileEntry> list_project_dir(AppState& st, const std::string& project_id, const std::string& path) {
    auto r = resolve_project_path(st, project_id, path);
    fsio::Fd dfd = open_held(r, O_RDONLY | O_DIRECTORY);
    DIR* dir = ::fdopendir(dfd.get());
    if (!dir) fsio::throw_errno(errno);
    // A successful fdopendir owns the descriptor, so it is released only now; after a failure dfd
    // still closes it. fd stays usable for fstatat until closedir.
    int fd = dfd.release();
    // Listing "src/ui" gives paths such as "src/ui/main.cpp"; for the project folder itself the
    // prefix stays empty and the path is just the name.
    std::string prefix = project_relative_path(r.root, r.full);
    if (!prefix.empty()) prefix += '/';

    std::vector<FileEntry> out;
    while (dirent* de = ::readdir(dir)) {
        std::string_view name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat sb {};
        // An entry deleted since readdir is left out. Links are not followed, so a link to a
        // folder is listed as a non-folder with the link's own size.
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
    return lossy_utf8(read_project_bytes(st, project_id, path));
}

std::string read_project_bytes(AppState& st, const std::string& project_id, const std::string& path) {
    auto r = resolve_project_path(st, project_id, path);
    struct stat sb {};
    if (::stat(r.full.c_str(), &sb) != 0) fsio::throw_errno(errno);
    // Refuses a large file before it is opened or read. The size can still change afterwards,
    // hence the second test below.
    if (static_cast<uint64_t>(sb.st_size) > kMaxTextFile) throw error_code(codes::FILE_TOO_LARGE);
    fsio::Fd in = open_held(r, O_RDONLY | O_NONBLOCK);
    std::string bytes;
    fsio::read_regular(in.get(), bytes, kMaxTextFile);
    // read_regular stops one byte past the limit: 5242880 bytes pass, while 5242881 show that the
    // file is too large.
    if (bytes.size() > kMaxTextFile) throw error_code(codes::FILE_TOO_LARGE);
    if (std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
        throw error_code(codes::BINARY_FILE);
    return bytes;
}

void write_project_file(AppState& st, const std::string& project_id, const std::string& path, std::string_view bytes,
                        SaveFlush flush) {
    auto r = resolve_project_path(st, project_id, path);
    // The project folder itself is no file: refuse before anything is made beside it.
    if (r.full == canonical_path(r.root)) fsio::throw_errno(EISDIR);
    Held h = hold_parent(r, true);
    const int dir = h.parent.get();
    const char* name = h.name.c_str();
    // Runs while the old file is still in place; from here on the name is touched only by the
    // final link or rename.
    backup_local_file(st, project_id, path, dir, h.name);

    struct stat old {};
    bool exists = ::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists) {
        if (save_unnamed(dir, name, bytes, flush == SaveFlush::Always)) return;
        // Looks again because save_unnamed also returns false when another program has just
        // created the name; that file is then treated as an old one.
        exists = ::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (exists && S_ISDIR(old.st_mode)) fsio::throw_errno(EISDIR);
    bool keep_mode = exists && S_ISREG(old.st_mode);
    const std::string hex8 = new_uuid().substr(0, 8);
    std::string tmp = temp_save_name(h.name, hex8);
    // Declared before the temporary file exists and destroyed after the rename, so there is no
    // moment when the file lies there without its note being attempted.
    SaveNote note(st, hex8, project_id, path);
    {
        int raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0) fsio::throw_errno(errno);
        fsio::Fd out(raw);
        try {
            // The mask drops the file type and keeps the mode bits: 0100755 becomes 0755. fchmod
            // is needed because the mode given to openat is cut down by the umask.
            if (keep_mode && ::fchmod(out.get(), old.st_mode & 07777) != 0) fsio::throw_errno(errno);
            fsio::write_all(out.get(), bytes);
            // Flushing before the rename matters: otherwise a power cut could leave the name on a
            // file whose bytes never arrived, with the old content gone.
            if ((exists || flush == SaveFlush::Always) && ::fsync(out.get()) != 0) fsio::throw_errno(errno);
        } catch (...) {
            ::unlinkat(dir, tmp.c_str(), 0);
            throw;
        }
    }
    if (::renameat(dir, tmp.c_str(), dir, name) != 0) {
        // Kept aside because unlinkat can overwrite errno.
        int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        fsio::throw_errno(err);
    }
}

void create_project_entry(AppState& st, const std::string& project_id, const std::string& path, bool is_dir) {
    auto r = resolve_project_path(st, project_id, path, LastLink::Keep);
    Held h = hold_parent(r, true);
    struct stat sb {};
    // An empty name means the path led to the project folder itself, which exists by definition.
    if (h.name.empty() || ::fstatat(h.parent.get(), h.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
        throw error_code(codes::ALREADY_EXISTS);
    if (is_dir) {
        if (::mkdirat(h.parent.get(), h.name.c_str(), 0777) != 0) fsio::throw_errno(errno);
        return;
    }
    int fd = ::openat(h.parent.get(), h.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The name can appear between the test above and this open; O_EXCL catches that and gives
        // the same error.
        if (errno == EEXIST) throw error_code(codes::ALREADY_EXISTS);
        fsio::throw_errno(errno);
    }
    ::close(fd);
}

void rename_project_entry(AppState& st, const std::string& project_id, const std::string& from, const std::string& to) {
    auto src = resolve_project_path(st, project_id, from, LastLink::Keep);
    auto dst = resolve_project_path(st, project_id, to, LastLink::Keep);
    Held s = hold_parent(src), d = hold_parent(dst);
    if (s.name.empty() || d.name.empty()) throw AppError::access_denied("cannot rename the project root");
    struct stat sb {};
    if (::fstatat(d.parent.get(), d.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) throw error_code(codes::ALREADY_EXISTS);
    // The flag makes the kernel refuse an existing target, which covers a file created after the
    // test above.
    if (::renameat2(s.parent.get(), s.name.c_str(), d.parent.get(), d.name.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EEXIST) throw error_code(codes::ALREADY_EXISTS);
    // EINVAL also results from moving a folder into itself; the plain rename then fails as well,
    // and its error is thrown.
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace flag: plain rename after the test above.
        if (::renameat(s.parent.get(), s.name.c_str(), d.parent.get(), d.name.c_str()) == 0) return;
        err = errno;
    }
    fsio::throw_errno(err);
}

void delete_project_entry(AppState& st, const std::string& project_id, const std::string& path) {
    auto r = resolve_project_path(st, project_id, path, LastLink::Keep);
    if (r.full == canonical_path(r.root)) throw AppError::access_denied("cannot delete the project root");
    Held h = hold_parent(r);
    if (h.name.empty()) throw AppError::access_denied("cannot delete the project root");
    struct stat sb {};
    // A link to a folder is not a folder here, so it goes the file way and unlinkat removes only
    // the link. The folder branch returns before the backup call.
    if (::fstatat(h.parent.get(), h.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) {
        remove_tree_at(h.parent.get(), h.name);
        return;
    }
    backup_local_file(st, project_id, path, h.parent.get(), h.name);
    if (::unlinkat(h.parent.get(), h.name.c_str(), 0) != 0) fsio::throw_errno(errno);
}

}  // namespace th::projects
