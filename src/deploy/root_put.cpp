#include "deploy/root_put.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "deploy/remote/scripts.hpp"
#include "servers/services.hpp"

namespace th::deploy {

// The programs themselves, with why each step is as it is, are remote/placer.pl (perl's) and
// remote/put.sh (the shell's, where there is no perl).

std::string root_tree_script(const std::string& root, bool make) {
    // Every cd of the walk is physical, so $PWD is the real path and no subshell need ask for it.
    return fmt::format(
        "{}th_enter {}{} || exit 1\n"
        "r=$PWD; exec 8< .\n"
        "th_inside() {{\n"
        "  [ \"$r\" = / ] || case $PWD/ in \"$r\"/*) ;; *) printf '%s: leads out of %s\\n' \"$1\" \"$r\" >&2; return 1;; esac\n"
        "}}\n"
        "th_in() {{ cd -P /dev/fd/8 && th_enter \"$1\" $2 && th_inside \"$1\"; }}\n",
        servers::root_path_functions(), servers::shell_quote(root), make ? " make" : "");
}

std::string root_put_script(const std::string& root, const std::string& staging, const std::string& private_name,
                            const std::vector<RootPutSegment>& segments, bool perl) {
    std::string cmd = fmt::format("s={}; th_d={}\n", servers::shell_quote(staging), servers::shell_quote(private_name));
    // The segments as the positional parameters, read by either placer: folder, staged subfolder,
    // number of files, then each file's mode and name.
    cmd += "set --";
    for (const auto& seg : segments) {
        cmd += fmt::format(" {} {} {}", servers::shell_quote(seg.folder), seg.staged, seg.files.size());
        for (const auto& f : seg.files) cmd += fmt::format(" {:o} {}", f.mode & 0777, servers::shell_quote(f.name));
    }
    cmd += "\n";
    if (perl) {
        // Root's perl starts with an empty environment: whatever the login user set and sudo kept
        // (PERLIO=:utf8, PERL_UNICODE, PERL5OPT, PERL5LIB, PERL_HASH_SEED ...) would change how it
        // reads, writes and decodes its arguments, or what code it loads. Only the PATH that finds it
        // goes along; the login user's id, which sudo set, comes as an argument.
        cmd += fmt::format(
            "th_pl={}\n"
            "if command -v perl >/dev/null 2>&1; then\n"
            "  env -i PATH=\"$PATH\" perl -e \"$th_pl\" -- \"${{SUDO_UID:-0}}\" \"$s\" \"$th_d\" {} '' 0 0 \"$@\"\n"
            "  th_rc=$?\n"
            "  [ $th_rc = 111 ] || exit $th_rc\n"
            "fi\n",
            servers::shell_quote(remote::placer()), servers::shell_quote(root));
    }
    cmd += root_tree_script(root, false);
    return cmd + std::string(remote::put());
}

namespace {

// The start of a fed placer whose text is in $th_pl already.
std::string placer_exec(const std::string& root, const std::string& private_name, const std::string& mark,
                        std::chrono::milliseconds idle, std::chrono::milliseconds fresh, bool as_root) {
    // As in root_put_script: an empty environment for root's perl, the login user's id as an argument.
    return fmt::format(
        "command -v perl >/dev/null 2>&1 || exit 111\n"
        "exec env -i PATH=\"$PATH\" perl -e \"$th_pl\" -- {} '' {} {} {} {:.3f} {}\n",
        as_root ? "\"${SUDO_UID:-0}\"" : "\"$(id -u)\"", servers::shell_quote(private_name), servers::shell_quote(root),
        servers::shell_quote(mark), std::max<double>(idle.count(), 1) / 1000.0,
        std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(fresh).count(), 1));
}

}  // namespace

std::string root_feed_script(const std::string& root, const std::string& private_name, const std::string& mark,
                             std::chrono::milliseconds idle, std::chrono::milliseconds fresh, bool as_root) {
    return "th_pl=" + servers::shell_quote(remote::placer()) + "\n" +
           placer_exec(root, private_name, mark, idle, fresh, as_root);
}

RunStart run_start_script(const Server& server, const std::optional<std::string>& sudo_password,
                          const RunStartPlacer& placer, bool direct_placer, bool root_placer,
                          const RunStartCheck* check) {
    const std::string quoted_root = servers::shell_quote(placer.root);
    auto exec_as = [&](bool as_root) {
        return placer_exec(placer.root, placer.private_name, placer.mark, placer.idle, placer.fresh, as_root);
    };
    // The check's answer, ended where no answer of its ends.
    const std::string checked = check ? check->script + "\nprintf '\\0%s\\0' \"$?\"\n" : "";
    RunStart start;
    start.mark = placer.mark;
    start.private_name = placer.private_name;
    start.checks = check != nullptr;
    std::string& s = start.script;
    // The folders are the script's arguments, given once for either route.
    if (check) s += "set -- " + check->args + "\n";
    if (direct_placer || root_placer) s += "th_pl=" + servers::shell_quote(remote::placer()) + "\n";
    const bool sudo = !servers::runs_without_sudo(server);
    // Through sudo the files go directly only where the login user may write the remote root itself.
    if (sudo) s += "if test -w " + quoted_root + "; then\n";
    s += "echo direct\n" + checked;
    s += direct_placer ? exec_as(false) : "exit 0\n";
    if (!sudo) return start;
    s += "fi\necho root\n";
    if (!root_placer && !check) {
        s += "exit 0\n";
        return start;
    }
    // The placer's text reaches root's shell as its argument, not as a second copy inside its script,
    // and so do the folders.
    servers::Wrapped w = servers::sudo_wrap_keeping_input(
        server, sudo_password, "th_pl=$1\nshift\n" + checked + (root_placer ? exec_as(true) : "exit 0\n"));
    s += "exec " + w.command + " thb \"$th_pl\" \"$@\"\n";
    start.password = std::move(w.stdin_text);
    return start;
}

std::string root_feed_record(const std::string& folder, const RootPutFile& file) {
    std::string out;
    for (const std::string& field : {folder, fmt::format("{:o}", file.mode & 0777), file.name}) {
        out += field;
        out += '\0';
    }
    return out;
}

void root_feed_piece(std::string& out, std::string_view bytes) {
    out += std::to_string(bytes.size());
    out += '\0';
    out += bytes;
}

}  // namespace th::deploy
