/*
 * Finds, creates and changes the folder that holds skills and plugins, and supplies the file
 * operations the extension code builds on. ExtensionsRoot caches the current folder behind a lock;
 * skills_dir and plugins_dir ask it on each call, so a change made by set_ext_root takes effect at
 * the next one. Folders are replaced by preparing a hidden temporary sibling and renaming it,
 * which keeps half-copied content out of the final name. Walking and copying treat links and
 * special files as absent.
 */
#include "ext/root.hpp"

#include <fstream>
#include <system_error>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/exe.hpp"
#include "platform/folders.hpp"
#include "projects/services.hpp"

namespace th::ext {

const char* const kExtReadme =
    "TarnikHub third-party AI extensions.\r\n"
    "\r\n"
    "skills/<name>/SKILL.md      - skills (front-matter: name, description; body: instructions)\r\n"
    "plugins/<name>/plugin.json  - plugins (instructions, tools, mcpServers, skills/)\r\n"
    "\r\n"
    "Manage them from the app: AI & Tools > AI Extensions.\r\n";

namespace {

// Codes the page shows as they stand (it has no text of its own for them), so they stay out of the
// list of codes with texts.
constexpr std::string_view kNotWritable = "NOT_WRITABLE";
constexpr std::string_view kNestedFolders = "NESTED_FOLDERS";

AppError io_error(const std::error_code& ec) {
    return AppError::io(ec.message());
}


// Folders and regular files only: links and special files (FIFOs, sockets, devices) are never
// followed, opened or copied.
enum class EntryKind { Dir, File, Other };
// An entry whose status cannot be read counts as Other, so callers pass over it and do not fail.
EntryKind entry_kind(const fs::directory_entry& e) {
    std::error_code ec;
    auto st = e.symlink_status(ec);
    if (ec) return EntryKind::Other;
    if (fs::is_directory(st)) return EntryKind::Dir;
    if (fs::is_regular_file(st)) return EntryKind::File;
    return EntryKind::Other;
}

// Merges into an existing target and overwrites files of the same name. An error leaves the part
// copied so far behind, which is why replace_dir and copy_into_place aim it at a temporary folder
// and clean up.
void copy_tree(const fs::path& source, const fs::path& target, bool skip_git) {
    ensure_dir(target);
    std::error_code ec;
    fs::directory_iterator it(source, ec), end;
    if (ec) throw io_error(ec);
    for (; it != end; it.increment(ec)) {
        if (ec) throw io_error(ec);
        const auto& e = *it;
        // Goes by name alone and applies at each level, so a nested repository loses its .git as
        // well, whether that is a folder or a file.
        if (skip_git && e.path().filename() == ".git") continue;
        auto to = target / e.path().filename();
        switch (entry_kind(e)) {
            case EntryKind::Dir:
                copy_tree(e.path(), to, skip_git);
                break;
            case EntryKind::File:
                fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing, ec);
                if (ec) throw io_error(ec);
                break;
            case EntryKind::Other:
                break;
        }
    }
}

// "plugins/foo" gives a name such as "plugins/.foo.tmp-1a2b3c4d". Sharing the parent keeps the
// later rename on one file system, and the leading dot makes it a name that check_ext_id refuses
// as an extension id.
fs::path temp_sibling(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + new_uuid().substr(0, 8));
}

// Copies `source` (folder or file) to a temporary sibling of `target` and renames it into place.
void copy_into_place(const fs::path& source, const fs::path& target, bool keep_git) {
    fs::path tmp = temp_sibling(target);
    std::error_code ec;
    try {
        auto st = fs::symlink_status(source, ec);
        if (ec) throw io_error(ec);
        if (fs::is_directory(st)) {
            copy_tree(source, tmp, !keep_git);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(source, tmp, ec);
            if (ec) throw io_error(ec);
        } else {
            return;  // a link or special file is not carried over
        }
        fs::rename(tmp, target, ec);
        if (ec) throw io_error(ec);
    } catch (...) {
        // Drops a partial copy before the error goes on, so no temporary folder stays behind next
        // to the target.
        fs::remove_all(tmp, ec);
        throw;
    }
}

// Compares whole components: "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". Equal paths count
// as prefixes of each other.
bool path_prefix(const fs::path& a, const fs::path& b) {
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (bi == b.end() || *ai != *bi) return false;
    }
    return true;
}


}  // namespace

// Accepts a path pasted with quotes around it. Spaces outside the quotes go first and those inside
// stay; a lone pair of quotes becomes empty, which set_ext_root takes as "use the default".
std::string trim_quotes(std::string_view s) {
    s = trim_unicode(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

// Prefers a "3rdparty" folder next to the program, so that a portable copy keeps its extensions
// with it. If that place is not writable, or the program's path cannot be found, the data folder
// is used.
fs::path default_ext_root(const AppState& st) {
    try {
        fs::path dir = platform::current_exe().parent_path();
        if (!dir.empty()) {
            fs::path beside = dir / "3rdparty";
            if (platform::is_dir_writable(beside)) return beside;
        }
    } catch (...) {
    }
    return st.data_dir / "3rdparty";
}

// Errors in creating the folders are ignored here; they surface later, when something is read from
// or written to them. An existing README is left alone.
void ensure_ext_root(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root / "skills", ec);
    fs::create_directories(root / "plugins", ec);
    fs::path readme = root / "README.txt";
    // Metadata that can be read means a README is there, edited or not.
    (void)fs::symlink_status(readme, ec);
    if (!ec) return;
    std::ofstream out(readme, std::ios::binary);
    if (out) out << kExtReadme;
}

// Returns a copy, so the caller can use the path after the lock is gone.
std::optional<fs::path> ExtensionsRoot::get() const {
    std::shared_lock lk(mu_);
    return root_;
}

void ExtensionsRoot::set(fs::path root) {
    std::unique_lock lk(mu_);
    root_ = std::move(root);
}

// The first call without a configured root picks the default, creates its layout and caches it. No
// lock is held across these steps, because get() and set() each take mu_ themselves.
fs::path ExtensionsRoot::resolve(const AppState& st) {
    if (auto r = get()) return *r;
    fs::path d = default_ext_root(st);
    ensure_ext_root(d);
    set(d);
    return d;
}

fs::path ExtEnv::skills_dir() const {
    return root.resolve(st) / "skills";
}

fs::path ExtEnv::plugins_dir() const {
    return root.resolve(st) / "plugins";
}

// The id becomes a single folder name below skills or plugins, so it must not lead anywhere else:
// "..", "a/b" and "C:x" are refused. Refusing a leading dot also keeps temporary siblings out of
// reach. Call it before joining an id to a path.
void check_ext_id(const std::string& id) {
    if (id.empty() || id.front() == '.' || id.find_first_of("/\\:") != std::string::npos)
        throw AppError::access_denied("invalid extension id");
    // A NUL would cut the folder name short when the path reaches the system.
    if (id.find('\0') != std::string::npos) throw AppError::access_denied("invalid extension id");
}

// Lists folders as well as files, in no defined order. A folder that cannot be read is passed over
// without an error. As links are not followed, the walk cannot run in circles.
std::vector<fs::path> walk_folder(const fs::path& root, int depth_limit) {
    static const char* const kSkip[] = {".git", ".venv", "target", "__pycache__", "node_modules"};
    std::vector<fs::path> out;
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [dir, depth] = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            auto kind = entry_kind(*it);
            if (kind == EntryKind::Other) continue;
            std::string name = it->path().filename().string();
            if (kind == EntryKind::Dir) {
                bool skip = false;
                // The names apply to folders only; a regular file called "target" is still listed.
                for (auto* s : kSkip) skip = skip || name == s;
                if (skip) continue;
            }
            out.push_back(it->path());
            // The root has depth 0. With a limit of 1 the root and its direct subfolders are read,
            // while folders below those are listed but not entered.
            if (kind == EntryKind::Dir && depth < depth_limit) stack.emplace_back(it->path(), depth + 1);
        }
    }
    return out;
}

// Copies straight into the target, without the temporary folder of replace_dir: files already
// there stay unless overwritten, and a failure leaves a partial copy.
void copy_dir(const fs::path& source, const fs::path& target) {
    copy_tree(source, target, true);
}

// Makes the target an exact replacement: what it held before does not survive. The old content
// stays in place until the new copy is complete.
void replace_dir(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and tolerates a missing tail, as the
    // target may not be there yet.
    fs::path src = fs::weakly_canonical(source, ec);
    if (ec) throw io_error(ec);
    fs::path dst = fs::weakly_canonical(target, ec);
    if (ec) throw io_error(ec);
    // With an overlap the copy could descend into its own output, or the swap could delete the
    // source along with the old target.
    if (path_prefix(src, dst) || path_prefix(dst, src)) throw error_msg("source folder overlaps the target");
    ensure_dir(target.parent_path());
    fs::path tmp = temp_sibling(target);
    try {
        copy_tree(source, tmp, true);
    } catch (...) {
        fs::remove_all(tmp, ec);
        throw;
    }
    // Outside the try block because move_into_place removes the temporary folder itself when it
    // fails.
    move_into_place(tmp, target);
}

// Takes over `ready`: on success it becomes the target, on failure it is deleted. It must lie on
// the target's file system, since only renames are used.
void move_into_place(const fs::path& ready, const fs::path& target) {
    std::error_code ec;
    fs::path old;
    if (fs::exists(fs::symlink_status(target, ec))) {
        // A rename cannot replace a folder that has content, so the old one steps aside first and
        // can be put back.
        old = temp_sibling(target);
        fs::rename(target, old, ec);
        if (ec) {
            // The error is captured before the cleanup, which reuses ec and would overwrite the
            // reason.
            auto err = io_error(ec);
            fs::remove_all(ready, ec);
            throw err;
        }
    }
    fs::rename(ready, target, ec);
    if (ec) {
        auto err = io_error(ec);
        if (!old.empty()) fs::rename(old, target, ec);
        fs::remove_all(ready, ec);
        throw err;
    }
    // The new folder is already in place, so a failure to delete the old one is not reported.
    if (!old.empty()) fs::remove_all(old, ec);
}

void ensure_dir(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw io_error(ec);
}

// The first spelling found wins, in the order listed. Links to a file are accepted here, unlike in
// the walk and the copies.
std::optional<fs::path> find_skill_file(const fs::path& folder) {
    for (const char* n : {"SKILL.md", "skill.md", "Skill.md"}) {
        std::error_code ec;
        fs::path p = folder / n;
        if (fs::is_regular_file(fs::status(p, ec))) return p;
    }
    return std::nullopt;
}

std::string read_utf8_file(const fs::path& file, std::uintmax_t max_bytes) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) throw io_error(ec);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > max_bytes) throw AppError::io("file is larger than " + std::to_string(max_bytes) + " bytes");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw AppError::io(std::strerror(errno));
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    // Cuts the buffer to what was really read, in case the file shrank after its size was taken.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // lossy_utf8 changes only invalid text, so any difference means the bytes were not UTF-8. A
    // byte order mark is kept, and parse_json_text strips it.
    if (lossy_utf8(text) != text) throw AppError::io("stream did not contain valid UTF-8");
    return text;
}

// Switches to another root and, if asked, moves the installed items there. The order matters:
// checks first, then the move, then the setting and the cached root. A failure during the move
// therefore leaves the old root active, and a retry handles what is still in it.
Json set_ext_root(ExtEnv env, const std::string& path, bool move_files) {
    // Compared and stored as plain text without "." and ".." parts or a trailing separator: "<root>/"
    // or "<root>/./x" must not pass for another folder than the one they name.
    fs::path old_root = projects::normalize_folder_path(env.root.resolve(env.st).string());
    std::string cleaned = trim_quotes(path);
    if (!cleaned.empty()) projects::check_full_path(cleaned);
    fs::path new_root = cleaned.empty() ? default_ext_root(env.st) : fs::path(projects::normalize_folder_path(cleaned));

    // Judged before the probe below creates anything: on the paths as written, and on where they lead
    // (a link into the old root's skills would have the move copy that folder into itself).
    std::error_code e1, e2;
    fs::path c_old = fs::canonical(old_root, e1), c_new = fs::weakly_canonical(new_root, e2);
    // canonical fails when the old root no longer exists; then only the paths as written are
    // compared.
    const bool resolved = !e1 && !e2;
    bool same = new_root == old_root || (resolved && c_old == c_new);
    if (move_files && !same) {
        bool nested = path_prefix(new_root, old_root) || path_prefix(old_root, new_root) ||
                      (resolved && (path_prefix(c_new, c_old) || path_prefix(c_old, c_new)));
        if (nested) throw error_code(kNestedFolders);
    }
    if (!platform::is_dir_writable(new_root)) throw error_code(kNotWritable, new_root.string());

    std::vector<std::string> skipped;
    if (move_files && !same) {
        for (const char* sub : {"skills", "plugins", ".marketplaces"}) {
            fs::path from = old_root / sub;
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(from, ec))) continue;
            fs::path to_dir = new_root / sub;
            ensure_dir(to_dir);
            fs::directory_iterator it(from, ec), end;
            if (ec) throw io_error(ec);
            for (; it != end; it.increment(ec)) {
                if (ec) throw io_error(ec);
                fs::path target = to_dir / it->path().filename();
                std::error_code tec;
                // An item of the same name in the new root is kept. The old one stays where it was
                // and is reported as, for example, "skills/foo".
                if (fs::exists(fs::symlink_status(target, tec))) {
                    skipped.push_back(std::string(sub) + "/" + it->path().filename().string());
                    continue;
                }
                std::error_code rec;
                fs::rename(it->path(), target, rec);
                // On the same file system the rename has moved the whole item and the copy is not
                // needed.
                if (!rec) continue;
                // Across devices: a complete copy (".git" of a clone included) renamed into place, so a
                // retry never finds half an item at the target; then the source goes.
                copy_into_place(it->path(), target, true);
                fs::remove_all(it->path(), rec);
                if (rec) throw io_error(rec);
            }
        }
    }
    ensure_ext_root(new_root);
    {
        auto db = env.st.db.lock();
        // When the default was chosen, empty text is stored and not the folder it led to just now.
        set_setting(db.conn(), "ext.root", cleaned.empty() ? std::string() : new_root.string());
    }
    env.root.set(new_root);
    std::string details;
    for (const auto& s : skipped) details += (details.empty() ? "" : ", ") + s;
    log_activity(env.st, "info", "ai", "Extensions folder: " + new_root.string(), details);
    Json skipped_json = Json::array();
    for (const auto& s : skipped) skipped_json.push_back(s);
    return Json{{"root", new_root.string()}, {"skipped", skipped_json}};
}

void remove_extension(ExtEnv env, const std::string& kind, const std::string& id) {
    // Before anything else, because the id is joined to a path that remove_all deletes.
    check_ext_id(id);
    fs::path base;
    if (kind == "plugin")
        base = env.plugins_dir();
    else if (kind == "skill")
        base = env.skills_dir();
    else
        throw error_msg("bad kind");
    env.st.exec.blocking([&] {
        fs::path dir = base / id;
        std::error_code ec;
        // A folder that is already gone is no error, so a leftover database row can still be
        // removed. The folder goes first: if deleting it fails, the row stays and the extension
        // remains known. A link is removed itself, not what it points to.
        if (fs::exists(fs::symlink_status(dir, ec))) {
            fs::remove_all(dir, ec);
            if (ec) throw io_error(ec);
        }
        auto db = env.st.db.lock();
        SQLite::Statement q(db.conn(), "DELETE FROM ai_extensions WHERE kind=?1 AND id=?2");
        q.bind(1, kind);
        q.bind(2, id);
        q.exec();
    });
    log_activity(env.st, "warning", "ai", "Removed " + kind + ": " + id);
}

}  // namespace th::ext
