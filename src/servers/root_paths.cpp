#include "servers/root_paths.hpp"

#include <fmt/format.h>

#include "servers/exec.hpp"
#include "servers/remote/scripts.hpp"

namespace th::servers {

namespace {

// The folder part of a path ("" when it has none) and its last name.
std::pair<std::string, std::string> split_last(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::string enter_folder_of(std::string_view path) {
    auto [dir, name] = split_last(path);
    return dir.empty() ? std::string() : fmt::format("th_enter {} || exit 1\n", shell_quote(dir));
}

}  // namespace

bool acts_as_root(const Server& server) { return server.username == "root" || server.use_sudo; }

std::string_view root_path_functions() { return remote::root_paths(); }

std::string root_read_script(const std::string& path, uint64_t limit) {
    // The descriptor is checked before a byte is read: a link swapped in after the look is refused.
    return fmt::format(
        "{}p={}\n"
        "th_file \"$p\" || exit 1\n"
        "[ -e \"./$th_name\" ] || {{ printf '%s: No such file or directory\\n' \"$p\" >&2; exit 1; }}\n"
        "{{ th_same \"$th_name\" || exit 1; head -c {} <&3; }} 3< \"./$th_name\"\n",
        remote::root_paths(), shell_quote(path), limit);
}

std::string root_write_script(const std::string& source, const std::string& path) {
    // An existing file is opened for reading, checked, and only then written through its descriptor
    // (reopened from /dev/fd with truncation), so its inode, owner and mode stay. A new one is made
    // with O_EXCL (noclobber): a link put there meanwhile fails the creation instead of being followed.
    return fmt::format(
        "{}s={}; p={}\n"
        "th_put() {{\n"
        "  th_file \"$p\" || return\n"
        "  if [ -e \"./$th_name\" ] || [ -L \"./$th_name\" ]; then\n"
        "    [ -f \"./$th_name\" ] || {{ th_fail \"$th_name\" \"not a regular file\"; return; }}\n"
        "    {{ th_same \"$th_name\" && cat -- \"$s\" >| /dev/fd/3; }} 3< \"./$th_name\"\n"
        "  else\n"
        "    set -C\n"
        "    cat -- \"$s\" > \"./$th_name\"\n"
        "  fi\n"
        "}}\n"
        "th_put; rc=$?; rm -f -- \"$s\"; exit $rc\n",
        remote::root_paths(), shell_quote(source), shell_quote(path));
}

std::string root_mkdir_script(const std::string& path) {
    return fmt::format("exec 2>&1\n{}th_enter {} make\n", remote::root_paths(), shell_quote(path));
}

std::string root_touch_script(const std::string& path) {
    return fmt::format(
        "exec 2>&1\n{}p={}\n"
        "th_file \"$p\" || exit 1\n"
        "if [ -e \"./$th_name\" ] || [ -L \"./$th_name\" ]; then\n"
        "  [ -f \"./$th_name\" ] || [ -d \"./$th_name\" ] || {{ th_fail \"$th_name\" \"not a regular file\"; exit 1; }}\n"
        "  {{ th_same \"$th_name\" && touch -c -- /dev/fd/3; }} 3< \"./$th_name\"\n"
        "else\n"
        "  set -C\n"
        "  : > \"./$th_name\"\n"
        "fi\n",
        remote::root_paths(), shell_quote(path));
}

std::string root_delete_script(const std::string& path) {
    // rm takes the last name itself away, a link as a link.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return fmt::format("exec 2>&1\n{}{}rm -rf -- {}\n", remote::root_paths(), enter_folder_of(p),
                       shell_quote("./" + split_last(p).second));
}

std::string root_rename_script(const std::string& from, const std::string& to) {
    // The source's folder stays open on fd 5 while the target's is entered: mv then names the source
    // through that descriptor. As with mv, a target that is a folder receives the source under its
    // own name.
    std::string f = from;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    const std::string name = split_last(f).second;
    std::string into;
    if (!to.empty() && to.back() == '/')
        into = fmt::format("th_enter {} || exit 1\nth_name={}\n", shell_quote(to), shell_quote(name));
    else
        into = fmt::format(
            "th_file {} || exit 1\n"
            "if [ -d \"./$th_name\" ] && [ ! -L \"./$th_name\" ]; then th_enter \"$th_name\" || exit 1; th_name={}; fi\n",
            shell_quote(to), shell_quote(name));
    return fmt::format(
        "exec 2>&1\n{}exec 6< .\n{}exec 5< .\ncd -P /dev/fd/6 || exit 1\n{}"
        "mv -T -- {} \"./$th_name\"\n",
        remote::root_paths(), enter_folder_of(f), into, shell_quote("/dev/fd/5/" + name));
}

}  // namespace th::servers
