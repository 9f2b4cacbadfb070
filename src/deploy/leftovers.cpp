#include "deploy/leftovers.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "deploy/root_put.hpp"

namespace th::deploy {

using servers::shell_quote;

namespace {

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
        // Root's private folders beside the targets, and the login user's staging folders in /tmp,
        // go whole; find removes them from within their parent folder, never through a path.
        cmd = fmt::format(
            "{}if th_enter {} 2>/dev/null; then {}; find . \\( -path ./.git -o -path ./node_modules \\) -prune -o "
            "-type d -name {} -user 0 -mmin +{} -prune -execdir rm -rf -- {{}} + 2>/dev/null; fi\n"
            "[ -z \"$SUDO_UID\" ] || find /tmp -maxdepth 1 \\( -type f -o -type d \\) -user \"$SUDO_UID\" -name {} "
            "-mmin +{} -exec rm -rf -- {{}} + 2>/dev/null\ndate +%s\nexit 0\n",
            servers::root_path_functions(), shell_quote(root), find_own, shell_quote(servers::temp_beside_pattern()),
            stale.count(), shell_quote(staged_copy_pattern()), stale.count());
    } else {
        cmd = fmt::format("cd -- {} 2>/dev/null && {}; date +%s; exit 0", shell_quote(root), find_own);
    }
    return cmd;
}

void settle_leftovers(servers::SessionCache& sessions, const std::string& server_id,
                      const std::shared_ptr<servers::SshSession>& session, const std::string& root, Leftovers left,
                      std::chrono::milliseconds limit) noexcept {
    if (left.empty() || !session) return;
    try {
        if (!session->is_closed()) {
            try {
                return remove_leftovers(session, root, left, limit);
            } catch (const AppError&) {
            }
        }
        const Server& was = session->server;
        sessions.when_connected(server_id, [left, root, limit, host = was.host, port = was.port, user = was.username,
                                            key = was.host_fingerprint](const std::shared_ptr<servers::SshSession>& s) {
            if (s->server.host != host || s->server.port != port || s->server.username != user ||
                s->server.host_fingerprint != key)
                return;
            remove_leftovers(s, root, left, limit);
        });
    } catch (...) {
        // Left to the sweep of a later run.
    }
}

}  // namespace th::deploy
