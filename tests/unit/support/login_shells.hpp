#pragma once
// Accounts of the test server with the login shells that users have, and start-up files that print:
// the server runs every command line through the login shell, after those files.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_users.hpp"

namespace th::test {

struct LoginShell {
    std::string name, path;
};

// sh (dash), bash, mksh, zsh, fish and tcsh, those of them installed here.
inline std::vector<LoginShell> login_shells() {
    std::vector<LoginShell> out;
    for (const auto& s : std::vector<LoginShell>{{"dash", "/bin/sh"},
                                                 {"bash", "/bin/bash"},
                                                 {"mksh", "/bin/mksh"},
                                                 {"zsh", "/bin/zsh"},
                                                 {"fish", "/usr/bin/fish"},
                                                 {"tcsh", "/bin/tcsh"}})
        if (::access(s.path.c_str(), X_OK) == 0) out.push_back(s);
    return out;
}

inline std::filesystem::path home_of(const LocalUser& u) {
    const struct passwd* pw = ::getpwnam(u.name.c_str());
    return pw ? std::filesystem::path(pw->pw_dir) : std::filesystem::path();
}

// Writes `text` into the user's home as `rel`, the user's own; at its top when `first`.
inline void write_as(const LocalUser& u, const std::string& rel, const std::string& text, bool first = false) {
    const std::filesystem::path home = home_of(u), p = home / rel;
    std::string old;
    if (first) {
        std::ifstream in(p, std::ios::binary);
        old.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text << old;
    sh("chown -R " + quote(u.name) + ": " + quote(home.string()));
}

// What the start-up files print: a line on standard error, and one on standard output that does not
// end (the command's own output follows on the same line).
inline const std::string kWelcome = "Welcome to the test server.";
inline const std::string kMail = "You have new mail.";

// Start-up files of the user's login shell that every command line runs through, printing on both
// streams. False for a shell that reads none for a command (dash, mksh).
inline bool print_at_start(const LocalUser& u, const LoginShell& shell) {
    const std::string both = "printf '%s' '" + kWelcome + "'\n/bin/sh -c 'echo \"" + kMail + "\" >&2'\n";
    // Debian's bash reads ~/.bashrc for a command that comes over ssh; its own first lines return at
    // once when it is not interactive, so the welcome goes above them.
    if (shell.name == "bash") write_as(u, ".bashrc", both, true);
    else if (shell.name == "zsh") write_as(u, ".zshenv", both);
    else if (shell.name == "fish") write_as(u, ".config/fish/config.fish", both);
    else if (shell.name == "tcsh") write_as(u, ".tcshrc", both);
    else return false;
    return true;
}

}  // namespace th::test
