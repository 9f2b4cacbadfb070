/*
 * Turns project-relative paths into real ones that stay inside the project, and opens or deletes
 * files without following links swapped in later. resolve_within_root checks the path as text,
 * then resolves links and checks the result again. Because the disk can change after that, the
 * held functions walk from the canonical root one folder at a time by descriptor and refuse links
 * on the way. Callers therefore resolve first and pass the ResolvedPath on to hold_parent,
 * open_held or make_folders_held.
 */
#include "projects/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/store.hpp"

namespace fs = std::filesystem;

namespace th::projects {

namespace {

// The root slash and the empty part after a trailing slash are dropped, so "/a/b/" and "/a/b" both
// give a, b. Names such as "." and ".." are kept.
std::vector<std::string> names_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || s == "/") continue;
        out.push_back(s);
    }
    return out;
}

// With n of 0 the result is "/".
fs::path join_names(const std::vector<std::string>& names, size_t n) {
    fs::path p = "/";
    for (size_t i = 0; i < n; ++i) p /= names[i];
    return p;
}

// File names are plain bytes and need not be UTF-8, so they are converted before going into a
// message.
std::string text_of(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

fs::path project_root(AppState& st, const std::string& project_id) {
    std::string path;
    {
        // The inner scope releases the database as soon as the path has been copied out.
        auto db = st.db.lock();
        path = get_project(*db, project_id).path;
    }
    return fs::path(path);
}

// Works on the text alone and does not resolve links: "/a/./b/../c/" becomes "/a/c", while "/"
// keeps its slash.
std::string normalize_folder_path(const std::string& path) {
    if (path.empty()) return path;
    std::string out = fs::path(path).lexically_normal().native();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// System calls take C strings and would stop at a NUL, acting on a shorter path than the one that
// was checked.
void check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw AppError::access_denied("invalid path");
}

void check_full_path(std::string_view path) {
    check_path_text(path);
    if (path.empty() || path.front() != '/') throw error_code(codes::PATH_NOT_ABSOLUTE, lossy_utf8(path));
}

bool is_full_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Returns false where there is no folder to speak of, and throws where access is denied, so
// callers can tell the two apart. Both rights are needed: read to list the names, execute to reach
// what lies below them.
bool readable_folder(const std::string& path) {
    auto refuse = [&](int err) {
        return AppError::access_denied(fmt::format("{} cannot be read: {}", lossy_utf8(path), std::strerror(err)));
    };
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
        if (errno == EACCES) throw refuse(errno);
        return false;  // missing, a dangling link, a name below a file
    }
    if (!S_ISDIR(sb.st_mode)) return false;
    // Checked with the ids the program runs with, as opening and listing would be.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) throw refuse(errno);
    return true;
}

// Two spellings of one existing folder, such as a link and its target, give the same text. If the
// path cannot be resolved, only its spelling is tidied.
std::string folder_identity(const std::string& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    return ec ? normalize_folder_path(path) : c.native();
}

fs::path canonical_path(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) throw AppError::io(ec.message());
    return c;
}

// Compares whole names, not characters: "/a/bc" is not below "/a/b". A path counts as below
// itself.
bool path_starts_with(const fs::path& p, const fs::path& base) {
    auto a = names_of(p), b = names_of(base);
    if (p.is_absolute() != base.is_absolute() || b.size() > a.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

fs::path resolve_within_root(const fs::path& root, const std::string& rel, LastLink last) {
    std::error_code ec;
    fs::path croot = fs::canonical(root, ec);
    if (ec) throw error_msg("project root not accessible: " + ec.message());
    check_path_text(rel);

    std::string r = rel;
    for (char& c : r)
        if (c == '\\') c = '/';
    // An absolute path is taken as it is and not joined to the root; it must still pass the final
    // check below.
    fs::path joined = (!r.empty() && r[0] == '/') ? fs::path(r) : croot / r;

    // Lexical normalisation: "." goes, ".." takes the previous name away. A ".." that leaves the root
    // is refused as written, before any link is looked at.
    const std::vector<std::string> top = names_of(croot);
    auto under_root = [&](const std::vector<std::string>& names) {
        return names.size() >= top.size() && std::equal(top.begin(), top.end(), names.begin());
    };
    std::vector<std::string> names;
    for (const auto& part : joined) {
        const std::string& s = part.native();
        if (s.empty() || s == "/" || s == ".") continue;
        if (s == "..") {
            if (names.empty()) throw AppError::access_denied("path escapes root");
            bool was_under = under_root(names);
            names.pop_back();
            // Only the step that leaves the root is refused. With root /p/app, "src/../x" stays
            // inside, while "../x" shrinks p, app to p and throws. An absolute path that has not
            // reached the root yet may contain ".." freely.
            if (was_under && !under_root(names)) throw AppError::access_denied("path escapes root");
            continue;
        }
        names.push_back(s);
    }

    std::optional<std::string> kept;
    // With Keep the last name is set aside before links are resolved, so the result names a link
    // itself rather than its target.
    if (last == LastLink::Keep && !names.empty()) {
        kept = names.back();
        names.pop_back();
    }

    // The deepest ancestor that exists (without following a link at its end) is resolved; the names
    // below it do not exist yet and hold no link.
    size_t k = names.size();
    struct stat sb {};
    // lstat also finds a dangling link, which stat would report as missing. Such a link becomes
    // the base and fails in canonical, instead of passing for a name still to be created. For
    // /p/app/new/a.txt with no "new" folder, the base is /p/app and the other two names are added
    // back afterwards.
    for (; k > 0; --k)
        if (::lstat(join_names(names, k).c_str(), &sb) == 0) break;
    fs::path base = join_names(names, k);
    fs::path canon = fs::canonical(base, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels)
            throw AppError::access_denied(text_of(base) + " is a broken link");
        throw AppError::io(ec.message());
    }
    fs::path candidate = canon;
    for (size_t i = k; i < names.size(); ++i) candidate /= names[i];
    if (kept) candidate /= *kept;

    // The earlier test saw only text; this one sees where links lead. A link inside the project
    // that points to /etc passes the first and is refused here.
    if (!path_starts_with(candidate, croot))
        throw AppError::access_denied(text_of(candidate) + " is outside the project folder");
    return candidate;
}

// The root is returned as stored, not canonical, so the held functions resolve it again.
ResolvedPath resolve_project_path(AppState& st, const std::string& project_id, const std::string& rel,
                                  LastLink last) {
    fs::path root = project_root(st, project_id);
    fs::path full = resolve_within_root(root, rel, last);
    return {std::move(root), std::move(full)};
}

// Only the root is resolved here, so p should already be canonical to match it. The root itself
// gives an empty text, and a path outside comes back whole.
std::string project_relative_path(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    fs::path croot = fs::canonical(root, ec);
    if (ec) croot = root;
    std::string out;
    if (path_starts_with(p, croot)) {
        auto a = names_of(p);
        size_t skip = names_of(croot).size();
        for (size_t i = skip; i < a.size(); ++i) {
            if (!out.empty()) out += '/';
            out += a[i];
        }
    } else {
        out = p.native();
    }
    return lossy_utf8(out);
}

namespace {

[[noreturn]] void throw_walk(int err) {
    // The path was resolved beforehand, so meeting a link or a non-folder now means that something
    // on it was replaced since.
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) throw AppError::access_denied("path changed while in use");
    fsio::throw_errno(err);
}

// The names below the canonical root that lead to r.full.
std::vector<std::string> names_below_root(const ResolvedPath& r, fs::path& croot) {
    croot = canonical_path(r.root);
    // This also guarantees that r.full has at least as many names as the root, which the slice
    // below relies on.
    if (!path_starts_with(r.full, croot)) throw AppError::access_denied("path escapes root");
    auto all = names_of(r.full);
    auto top = names_of(croot);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(top.size()), all.end());
}

// O_NOFOLLOW guards only the last part of a path, so name must be a single name for the check to
// cover everything.
fsio::Fd open_dir_at(int at, const std::string& name) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_walk(errno);
    return fsio::Fd(fd);
}

// Opens the folders of names[0..n) from the root, creating missing ones when asked.
fsio::Fd walk_folders(const fs::path& croot, const std::vector<std::string>& names, size_t n, bool create) {
    int root = ::open(croot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) fsio::throw_errno(errno);
    fsio::Fd cur(root);
    for (size_t i = 0; i < n; ++i) {
        // EEXIST is accepted because the folder may already be there or have just been made by
        // another process. Opening it next shows whether it really is a folder.
        if (create && ::mkdirat(cur.get(), names[i].c_str(), 0777) != 0 && errno != EEXIST) fsio::throw_errno(errno);
        cur = open_dir_at(cur.get(), names[i]);
    }
    return cur;
}

}  // namespace

Held hold_parent(const ResolvedPath& r, bool create) {
    fs::path croot;
    auto names = names_below_root(r, croot);
    // For the root itself there is no parent inside the project, so the root is held with an empty
    // name, which open_held turns into ".".
    if (names.empty()) return Held{walk_folders(croot, names, 0, false), std::string()};
    Held h{walk_folders(croot, names, names.size() - 1, create), names.back()};
    return h;
}

fsio::Fd open_held(const ResolvedPath& r, int flags) {
    Held h = hold_parent(r);
    // The mode matters only when flags ask for the file to be created, and the umask narrows it.
    int fd = ::openat(h.parent.get(), h.name.empty() ? "." : h.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ELOOP) throw AppError::access_denied("path changed while in use");
        fsio::throw_errno(errno);
    }
    return fsio::Fd(fd);
}

void make_folders_held(const ResolvedPath& r) {
    fs::path croot;
    auto names = names_below_root(r, croot);
    // Unlike hold_parent, this creates the last name as a folder too.
    walk_folders(croot, names, names.size(), true);
}

// Deletes depth first through descriptors. A link is removed itself and its target left alone. An
// error throws at once, so what was deleted before it stays deleted.
void remove_tree_at(int dirfd, const std::string& name) {
    struct stat sb {};
    if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) fsio::throw_errno(errno);
    if (S_ISDIR(sb.st_mode)) {
        fsio::Fd dir = open_dir_at(dirfd, name);
        std::vector<std::string> children;
        {
            // closedir closes the descriptor it was given, so it gets a duplicate; dir is still
            // needed to delete the children.
            int dup = ::dup(dir.get());
            if (dup < 0) fsio::throw_errno(errno);
            DIR* d = ::fdopendir(dup);
            if (!d) {
                ::close(dup);
                fsio::throw_errno(errno);
            }
            // Names are collected before anything is deleted, so the folder does not change while
            // it is being read.
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") children.push_back(n);
            }
            ::closedir(d);
        }
        for (const auto& c : children) remove_tree_at(dir.get(), c);
        // AT_REMOVEDIR works only on an empty folder, so the children have to go first.
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) fsio::throw_errno(errno);
        return;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) fsio::throw_errno(errno);
}

}  // namespace th::projects
