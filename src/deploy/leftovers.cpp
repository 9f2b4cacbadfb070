#include "deploy/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"
#include "deploy/root_put.hpp"
#include "deploy/services.hpp"

namespace th::deploy {

namespace fs = std::filesystem;
using servers::shell_quote;

namespace {

// A note names the folders of one run's uploads: however many, far below this.
constexpr off_t kNoteBytes = 64 << 20;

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
    std::vector<std::string> lines;
    if (!left.mark.empty()) {
        // The mark is hex digits only, so the pattern needs no quoting; it matches the run's own names.
        std::string pattern = "./.*.thb-" + left.mark;
        for (size_t i = left.mark.size(); i < 16; ++i) pattern += "[0-9a-f]";
        for (const auto& dir : left.marked_in)
            lines.push_back(fmt::format(
                "if th_in {}; then for f in {}; do if [ -f \"$f\" ] && [ ! -L \"$f\" ] && [ -O \"$f\" ]; then rm -f -- "
                "\"$f\"; fi; done; fi\n",
                shell_quote(dir), pattern));
    }
    for (const auto& [dir, names] : left.beside) {
        std::string line = "if th_in " + shell_quote(dir) + "; then";
        for (const auto& name : names)
            line += fmt::format(" if [ -f {0} ] && [ ! -L {0} ] && [ -O {0} ]; then rm -f -- {0}; fi;", shell_quote("./" + name));
        lines.push_back(line + " fi\n");
    }
    if (lines.empty()) {
        if (!left.staging.empty()) servers::exec(session, own + "exit 0\n", limit);
    } else {
        for (const auto& cmd : folder_scripts(own + root_tree_script(root, false), lines)) servers::exec(session, cmd, limit);
    }
    lines.clear();
    const std::string name = shell_quote("./" + left.private_name);
    for (const auto& dir : left.private_in)
        lines.push_back(fmt::format("if th_in {0} && [ -d {1} ] && [ ! -L {1} ] && [ -O {1} ]; then rm -rf -- {1}; fi\n",
                                    shell_quote(dir), name));
    for (const auto& cmd : folder_scripts(root_tree_script(root, false), lines)) servers::exec_as_root(session, cmd, limit);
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

void owe(servers::SessionCache& sessions, const std::string& server_id, const Account& was, const std::string& root,
         const Leftovers& left, std::chrono::milliseconds limit, const fs::path& note) {
    sessions.when_connected(server_id, [left, root, limit, was, note](const std::shared_ptr<servers::SshSession>& s) {
        // Another server or account under that record now: the names are not its to remove.
        if (was.same(s->server)) remove_leftovers(s, root, left, limit);
        drop_leftovers_note(note);
    });
}

fs::path notes_dir(const fs::path& data_dir) { return data_dir / "deploying"; }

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

// The note read back, checked name by name against what this program makes; throws on anything else.
void read_note(const Json& n, std::string& server_id, Account& was, std::string& root, Leftovers& left) {
    server_id = n.at("serverId").get<std::string>();
    was = {n.at("host").get<std::string>(), n.at("port").get<uint16_t>(), n.at("user").get<std::string>(),
           n.at("hostKey").get<std::string>()};
    root = n.at("root").get<std::string>();
    if (server_id.empty() || was.key.empty() || root.empty() || root[0] != '/' || !plain_text(root) ||
        (root != "/" && !is_folder_below(std::string_view(root).substr(1))))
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
    for (const auto& v : n.at("staging")) {
        const std::string dir = v.get<std::string>();
        if (!is_staging_name(dir)) throw AppError::json("a staging folder of another shape");
        left.staging.insert(dir);
    }
    if (left.mark.empty() != left.marked_in.empty() || left.private_name.empty() != left.private_in.empty())
        throw AppError::json("a note of another shape");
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
    const fs::path dir = notes_dir(data_dir);
    const fs::path note = dir / (deploy_id + ".json");
    const fs::path part = dir / (deploy_id + ".part");
    Json n = {{"serverId", server.id},  {"host", server.host},          {"port", server.port},
              {"user", server.username}, {"hostKey", server.host_fingerprint}, {"root", root},
              {"mark", may_leave.mark},  {"markedIn", may_leave.marked_in}, {"privateName", may_leave.private_name},
              {"privateIn", may_leave.private_in}, {"staging", may_leave.staging}};
    std::error_code ec;
    fs::create_directory(dir, ec);
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const std::string text = n.dump(-1, ' ', false, Json::error_handler_t::replace);
    bool ok = true;
    for (std::string_view rest = text; ok && !rest.empty();) {
        const ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) rest.remove_prefix(static_cast<size_t>(w));
    }
    ok = ::close(fd) == 0 && ok;
    // Whole or not at all: a note cut short by the kill it is there for would name nothing.
    if (!ok || ::rename(part.c_str(), note.c_str()) != 0) {
        ::unlink(part.c_str());
        return {};
    }
    return note;
}

Leftovers may_leave_direct(const std::string& mark, const std::vector<std::string>& rels) {
    Leftovers may;
    may.mark = mark;
    for (const auto& rel : rels) may.marked_in.insert(folder_and_name(rel).first);
    return may;
}

Leftovers may_leave_through_root(const std::string& staging, const std::string& private_name,
                                 const std::vector<std::string>& rels) {
    Leftovers may;
    may.staging.insert(staging);
    may.private_name = private_name;
    for (const auto& rel : rels) may.private_in.insert(folder_and_name(rel).first);
    return may;
}

void drop_leftovers_note(const fs::path& note) noexcept {
    if (!note.empty()) ::unlink(note.c_str());
}

void owe_noted_leftovers(const fs::path& data_dir, servers::SessionCache& sessions, std::chrono::milliseconds limit) {
    std::error_code ec;
    for (fs::directory_iterator it(notes_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        try {
            if (path.extension() != ".json") throw AppError::json("not a note");
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) throw AppError::io("unreadable");
            std::string text;
            struct stat st {};
            bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kNoteBytes;
            char buf[65536];
            for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0 && text.size() + size_t(n) <= size_t(kNoteBytes);
                if (ok) text.append(buf, size_t(n));
            }
            ::close(fd);
            if (!ok) throw AppError::io("not a note");
            std::string server_id, root;
            Account was;
            Leftovers left;
            read_note(Json::parse(text), server_id, was, root, left);
            owe(sessions, server_id, was, root, left, limit, path);
        } catch (...) {
            // Nothing of it is removed but what the program itself would make: a note of another shape
            // names nothing to remove.
            std::error_code rm;
            fs::remove(path, rm);
        }
    }
}

}  // namespace th::deploy
