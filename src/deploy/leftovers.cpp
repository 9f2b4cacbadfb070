#include "deploy/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "deploy/root_put.hpp"
#include "deploy/services.hpp"
#include "projects/services.hpp"

namespace th::deploy {

namespace fs = std::filesystem;
using servers::shell_quote;

namespace {

// A note names the folders of one run's uploads, a few kilobytes for most runs; one that would be
// larger names no folders (Leftovers::anywhere). Every note is read before the program listens.
constexpr std::size_t kNoteBytes = 256 << 10;
// An object of lists of texts: nothing of a note lies deeper.
constexpr int kNoteDepth = 2;
// Past this many folders, one search below the whole root costs the server far less than entering
// each folder from the root, which takes a few programs each.
constexpr std::size_t kFoldersOneByOne = 64;

// Those copies' names as a pattern of find's -name: nothing but the prefix and a UUID.
std::string staged_copy_pattern() {
    std::string p(kStagedCopy.substr(5));
    for (int group : {8, 4, 4, 4, 12}) {
        if (p.back() != '-') p += '-';
        for (int i = 0; i < group; ++i) p += "[0-9a-f]";
    }
    return p;
}

// Scripts of `lines`, each line a step in one folder, cut so that no command grows past what one
// argument may hold.
std::vector<std::string> folder_scripts(const std::string& head, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (out.empty() || out.back().size() + line.size() > kCommandBytes / 4) out.push_back(head);
        out.back() += line;
    }
    for (auto& cmd : out) cmd += "exit 0\n";
    return out;
}

// The login user's temporary files of the mark, as a pattern of the shell and of find's -name; the
// mark is hex digits only, so the shell may take the pattern unquoted.
std::string marked_pattern(const std::string& mark) {
    std::string pattern = ".*.thb-" + mark;
    for (size_t i = mark.size(); i < 16; ++i) pattern += "[0-9a-f]";
    return pattern;
}

// Removes what bears `name`, is of `type` and belongs to `owner` anywhere below the remote root (open
// on fd 8); find enters no link, and removes each from within its folder, never through a path.
std::string remove_below(std::string_view type, const std::string& name, std::string_view owner, std::string_view rm) {
    return fmt::format("cd -P /dev/fd/8 && find . -type {} -name {} -user {} -prune -execdir {} -- {{}} + 2>/dev/null\n",
                       type, shell_quote(name), owner, rm);
}

}  // namespace

// The folder part of a relative path ("" for a name in the root) and its last name.
std::pair<std::string, std::string> folder_and_name(const std::string& rel) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

void remove_leftovers(const std::shared_ptr<servers::SshSession>& session, const std::string& root,
                      const Leftovers& left, std::chrono::milliseconds limit) {
    // The login user's: its own links are its own to follow.
    std::string own = "SUDO_UID=$(id -u)\n";
    for (const auto& dir : left.staging)
        own += fmt::format("if [ -d {0} ] && [ ! -L {0} ] && [ -O {0} ]; then rm -rf -- {0}; fi\n", shell_quote(dir));
    std::vector<std::string> lines, roots;  // steps of the login user's, of root's
    if (!left.mark.empty()) {
        // It matches the run's own names only.
        const std::string pattern = marked_pattern(left.mark);
        if (left.anywhere || left.marked_in.size() > kFoldersOneByOne)
            lines.push_back(remove_below("f", pattern, "\"$(id -u)\"", "rm -f"));
        else
            for (const auto& dir : left.marked_in)
                lines.push_back(fmt::format(
                    "if th_in {}; then for f in ./{}; do if [ -f \"$f\" ] && [ ! -L \"$f\" ] && [ -O \"$f\" ]; then rm -f -- "
                    "\"$f\"; fi; done; fi\n",
                    shell_quote(dir), pattern));
    }
    for (const auto& [dir, names] : left.beside) {
        std::string line = "if th_in " + shell_quote(dir) + "; then";
        for (const auto& name : names)
            line += fmt::format(" if [ -f {0} ] && [ ! -L {0} ] && [ -O {0} ]; then rm -f -- {0}; fi;", shell_quote("./" + name));
        lines.push_back(line + " fi\n");
    }
    // The private folders go as whoever made them: each removes only its own.
    auto& privates = left.private_login ? lines : roots;
    const std::string name = shell_quote("./" + left.private_name);
    if (!left.private_name.empty() && (left.anywhere || left.private_in.size() > kFoldersOneByOne))
        privates.push_back(remove_below("d", left.private_name, left.private_login ? "\"$(id -u)\"" : "0", "rm -rf"));
    else
        for (const auto& dir : left.private_in)
            privates.push_back(fmt::format("if th_in {0} && [ -d {1} ] && [ ! -L {1} ] && [ -O {1} ]; then rm -rf -- {1}; fi\n",
                                           shell_quote(dir), name));
    // A command whose connection ended under it tells no exit: what it was to remove may still be
    // there, so the removal is not settled.
    auto whole = [](const servers::CmdOutput& r) {
        if (!r.code) throw AppError::ssh("the connection ended before the removal did");
    };
    if (lines.empty()) {
        if (!left.staging.empty()) whole(servers::exec(session, own + "exit 0\n", limit));
    } else {
        for (const auto& cmd : folder_scripts(own + root_tree_script(root, false), lines))
            whole(servers::exec(session, cmd, limit));
    }
    for (const auto& cmd : folder_scripts(root_tree_script(root, false), roots))
        whole(servers::exec_as_root(session, cmd, limit));
}

std::string sweep_command(const std::string& root, bool as_root, std::chrono::minutes stale) {
    const std::string find_own = fmt::format(
        "find . \\( -path ./.git -o -path ./node_modules \\) -prune -o -type f -name {} {} -mmin +{} "
        "-exec rm -f -- {{}} + 2>/dev/null",
        shell_quote(servers::temp_beside_pattern()),
        as_root ? "\\( -user 0 -o -user \"${SUDO_UID:-0}\" \\)" : "-user \"$(id -u)\"",
        stale.count());
    std::string cmd;
    if (as_root) {
        // The private folders beside the targets (root's, and the login user's of its own uploads),
        // and the login user's staging folders in /tmp, go whole; find removes them from within their
        // parent folder, never through a path.
        cmd = fmt::format(
            "{}if th_enter {} 2>/dev/null; then {}; find . \\( -path ./.git -o -path ./node_modules \\) -prune -o "
            "-type d -name {} \\( -user 0 -o -user \"${{SUDO_UID:-0}}\" \\) -mmin +{} -prune -execdir rm -rf -- {{}} + "
            "2>/dev/null; fi\n"
            "[ -z \"$SUDO_UID\" ] || find /tmp -maxdepth 1 \\( -type f -o -type d \\) -user \"$SUDO_UID\" -name {} "
            "-mmin +{} -exec rm -rf -- {{}} + 2>/dev/null\ndate +%s\nexit 0\n",
            servers::root_path_functions(), shell_quote(root), find_own, shell_quote(servers::temp_beside_pattern()),
            stale.count(), shell_quote(staged_copy_pattern()), stale.count());
    } else {
        // The login user's private folders of its placer go whole too, as root's do.
        cmd = fmt::format(
            "if cd -- {} 2>/dev/null; then {}; find . \\( -path ./.git -o -path ./node_modules \\) -prune -o -type d -name {} "
            "-user \"$(id -u)\" -mmin +{} -prune -execdir rm -rf -- {{}} + 2>/dev/null; fi; date +%s; exit 0",
            shell_quote(root), find_own, shell_quote(servers::temp_beside_pattern()), stale.count());
    }
    return cmd;
}

namespace {

// Where the server was when the run began: only the same account on the same server removes its names.
struct Account {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string key;
    bool same(const Server& s) const {
        return s.host == host && s.port == port && s.username == user && s.host_fingerprint == key;
    }
};

// The removal goes beside whatever else uses the connection, a deploy of the same project too: every
// name it removes is one that the cut run made for itself (its own mark, its own private folder and
// staging names), which no later run ever makes, so nothing needs to wait for it.
void owe(servers::SessionCache& sessions, const std::string& server_id, const Account& was, const std::string& root,
         const Leftovers& left, std::chrono::milliseconds limit, const fs::path& note) {
    sessions.when_connected(server_id, [left, root, limit, was, note](const std::shared_ptr<servers::SshSession>& s) {
        // Another server or account under that record now: the names are not its to remove.
        if (was.same(s->server)) remove_leftovers(s, root, left, limit);
        drop_leftovers_note(note);
    });
}

fs::path notes_dir(const fs::path& data_dir) { return data_dir / "deploying"; }

// The folder of the notes, opened without following a link and only when it is a folder of the
// program's user (made so that nobody else may enter it): what is in it is read, written and removed
// through it alone. A link there may lead to any folder, whose files are not the program's to read,
// let alone to remove. Empty (with errno set) when it cannot be had.
projects::fsio::Fd open_notes(const fs::path& dir, bool make) {
    if (make) ::mkdir(dir.c_str(), 0700);
    projects::fsio::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())) {
        fd = projects::fsio::Fd();
        errno = EPERM;
    }
    if (fd && (st.st_mode & 07777) != 0700) ::fchmod(fd.get(), 0700);
    return fd;
}

bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool plain_text(std::string_view s) { return s.find_first_of(std::string_view("\0\n", 2)) == std::string_view::npos; }

// A folder below the remote root as the run named it: "" for the root, else names without "." or "..".
bool is_folder_below(std::string_view rel) {
    if (rel.empty()) return true;
    if (!plain_text(rel)) return false;
    for (size_t at = 0; at <= rel.size();) {
        size_t slash = rel.find('/', at);
        if (slash == std::string_view::npos) slash = rel.size();
        const std::string_view seg = rel.substr(at, slash - at);
        if (seg.empty() || seg == "." || seg == "..") return false;
        at = slash + 1;
    }
    return true;
}

bool is_staging_name(std::string_view p) {
    if (p.substr(0, kStagedCopy.size()) != kStagedCopy || p.size() != kStagedCopy.size() + 36) return false;
    const std::string_view id = p.substr(kStagedCopy.size());
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex(id.substr(i, 1))) return false;
    }
    return true;
}

std::set<std::string> folders_of(const Json& list) {
    std::set<std::string> out;
    for (const auto& v : list) {
        const std::string rel = v.get<std::string>();
        if (!is_folder_below(rel)) throw AppError::json("a folder that is not below the root");
        out.insert(rel);
    }
    return out;
}

// Names and the folders they may be in go together; a note too large for its folders names none.
bool named_in(const std::string& name, const std::set<std::string>& in, bool anywhere) {
    return name.empty() ? in.empty() : anywhere ? in.empty() : !in.empty();
}

// The note read back, checked name by name against what this program makes; throws on anything else.
// No run deploys to "/": a note of that root is of another shape too.
void read_note(const Json& n, std::string& server_id, Account& was, std::string& root, Leftovers& left) {
    server_id = n.at("serverId").get<std::string>();
    was = {n.at("host").get<std::string>(), n.at("port").get<uint16_t>(), n.at("user").get<std::string>(),
           n.at("hostKey").get<std::string>()};
    root = n.at("root").get<std::string>();
    if (server_id.empty() || was.key.empty() || root.size() < 2 || root[0] != '/' || !plain_text(root) ||
        !is_folder_below(std::string_view(root).substr(1)))
        throw AppError::json("a note of another shape");
    left.mark = n.at("mark").get<std::string>();
    if (!(left.mark.empty() || (left.mark.size() == 8 && is_hex(left.mark))))
        throw AppError::json("a mark of another shape");
    left.marked_in = folders_of(n.at("markedIn"));
    left.private_name = n.at("privateName").get<std::string>();
    if (!left.private_name.empty() &&
        (left.private_name.rfind(".put.thb-", 0) != 0 || !servers::is_temp_beside_name(left.private_name)))
        throw AppError::json("a private folder of another shape");
    left.private_in = folders_of(n.at("privateIn"));
    // Notes of runs before the login user had a placer of its own name root's only.
    const std::string owner = n.contains("privateOwner") ? n.at("privateOwner").get<std::string>() : "root";
    if (owner != "root" && owner != "login") throw AppError::json("a private folder of another owner");
    left.private_login = owner == "login";
    for (const auto& v : n.at("staging")) {
        const std::string dir = v.get<std::string>();
        if (!is_staging_name(dir)) throw AppError::json("a staging folder of another shape");
        left.staging.insert(dir);
    }
    left.anywhere = n.contains("anywhere") && n.at("anywhere").get<bool>();
    if (!named_in(left.mark, left.marked_in, left.anywhere) ||
        !named_in(left.private_name, left.private_in, left.anywhere) ||
        (left.anywhere && left.mark.empty() && left.private_name.empty()))
        throw AppError::json("a note of another shape");
}

// A note's text, deeper than a note ever is refused as soon as it is seen: a deep nest of brackets
// would cost the start far more than its size.
Json parse_note(const std::string& text) {
    return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
        if (depth > kNoteDepth) throw AppError::json("nested too deep");
        return true;
    });
}

// The note `name` of the open notes folder, read whole, or nothing when it is no regular file or
// larger than a note.
std::optional<std::string> note_text(int dir, const char* name) {
    projects::fsio::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kNoteBytes)) return std::nullopt;
    std::string text;
    try {
        projects::fsio::read_all(fd.get(), text, kNoteBytes);
    } catch (const AppError&) {
        return std::nullopt;
    }
    if (text.size() > kNoteBytes) return std::nullopt;
    return text;
}

// Removes `name` (a file, or an empty folder) from the open notes folder.
void remove_from(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) != 0 && errno == EISDIR) ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

void settle_leftovers(servers::SessionCache& sessions, const std::string& server_id,
                      const std::shared_ptr<servers::SshSession>& session, const std::string& root, Leftovers left,
                      std::chrono::milliseconds limit, const fs::path& note) noexcept {
    if (left.empty() || !session) {
        drop_leftovers_note(note);
        return;
    }
    try {
        if (!session->is_closed()) {
            try {
                remove_leftovers(session, root, left, limit);
                drop_leftovers_note(note);
                return;
            } catch (const AppError&) {
            }
        }
        const Server& s = session->server;
        owe(sessions, server_id, {s.host, s.port, s.username, s.host_fingerprint}, root, left, limit, note);
    } catch (...) {
        // Left to the sweep of a later run, or to the next program by the note.
    }
}

fs::path keep_leftovers_note(const fs::path& data_dir, const std::string& deploy_id, const Server& server,
                             const std::string& root, const Leftovers& may_leave) {
    const std::string note = deploy_id + ".json";
    const std::string part = deploy_id + ".part";
    Json n = {{"serverId", server.id},  {"host", server.host},          {"port", server.port},
              {"user", server.username}, {"hostKey", server.host_fingerprint}, {"root", root},
              {"mark", may_leave.mark},  {"markedIn", may_leave.marked_in}, {"privateName", may_leave.private_name},
              {"privateIn", may_leave.private_in}, {"privateOwner", may_leave.private_login ? "login" : "root"},
              {"staging", may_leave.staging}};
    std::string text = n.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > kNoteBytes) {
        // A run of that many folders: its names are its own wherever they are, and are looked for
        // below the whole root.
        n["markedIn"] = Json::array();
        n["privateIn"] = Json::array();
        n["anywhere"] = true;
        text = n.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    projects::fsio::Fd dir = open_notes(notes_dir(data_dir), true);
    if (!dir) return {};
    projects::fsio::Fd fd(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    bool ok = true;
    try {
        projects::fsio::write_all(fd.get(), text);
    } catch (const AppError&) {
        ok = false;
    }
    ok = ::close(fd.release()) == 0 && ok;
    // Whole or not at all: a note cut short by the kill it is there for would name nothing.
    if (!ok || ::renameat(dir.get(), part.c_str(), dir.get(), note.c_str()) != 0) {
        ::unlinkat(dir.get(), part.c_str(), 0);
        return {};
    }
    return notes_dir(data_dir) / note;
}

Leftovers may_leave_direct(const std::string& mark, const std::vector<std::string>& rels) {
    Leftovers may;
    may.mark = mark;
    for (const auto& rel : rels) may.marked_in.insert(folder_and_name(rel).first);
    return may;
}

Leftovers may_leave_fed(const std::string& private_name, bool login, const std::vector<std::string>& rels) {
    Leftovers may;
    may.private_name = private_name;
    may.private_login = login;
    for (const auto& rel : rels) may.private_in.insert(folder_and_name(rel).first);
    return may;
}

Leftovers may_leave_through_root(const std::string& staging, const std::string& private_name,
                                 const std::vector<std::string>& rels) {
    Leftovers may = may_leave_fed(private_name, false, rels);
    may.staging.insert(staging);
    return may;
}

void drop_leftovers_note(const fs::path& note) noexcept {
    if (note.empty()) return;
    if (projects::fsio::Fd dir = open_notes(note.parent_path(), false)) ::unlinkat(dir.get(), note.filename().c_str(), 0);
}

void owe_noted_leftovers(AppState& st, servers::SessionCache& sessions, std::chrono::milliseconds limit) {
    const fs::path dir = notes_dir(st.data_dir);
    projects::fsio::Fd fd = open_notes(dir, false);
    if (!fd) {
        if (errno != ENOENT)
            log_activity(st, "warning", "deploy",
                         fmt::format("Deploy notes left alone: {} is a link or not a folder of this user", dir.string()));
        return;
    }
    // The listing goes over a descriptor of its own: closedir closes it.
    DIR* list = ::fdopendir(::dup(fd.get()));
    if (!list) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(list)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(list);
    for (const auto& name : names) {
        try {
            if (fs::path(name).extension() != ".json") throw AppError::json("not a note");
            std::optional<std::string> text = note_text(fd.get(), name.c_str());
            if (!text) throw AppError::io("not a note");
            std::string server_id, root;
            Account was;
            Leftovers left;
            read_note(parse_note(*text), server_id, was, root, left);
            owe(sessions, server_id, was, root, left, limit, dir / name);
        } catch (...) {
            // Nothing of it is removed but what the program itself would make: a note of another shape
            // names nothing to remove.
            remove_from(fd.get(), name.c_str());
        }
    }
}

}  // namespace th::deploy
