#pragma once
// Running helper programs (git, mostly) from tests. The command lines are built by the tests from
// paths they created themselves; quote() keeps those paths whole.
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace th::test {

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct ShellResult {
    int code = -1;
    std::string out;
};

// Runs `cmd` with /bin/sh and returns its exit code and standard output.
inline ShellResult sh(const std::string& cmd) {
    ShellResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed: " + cmd);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Like sh() but throws when the command fails.
inline std::string sh_ok(const std::string& cmd) {
    ShellResult r = sh(cmd);
    if (r.code != 0) throw std::runtime_error("command failed (" + std::to_string(r.code) + "): " + cmd);
    return r.out;
}

}  // namespace th::test
