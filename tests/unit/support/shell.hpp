#pragma once
// Running helper programs (git, mostly) from tests. The command lines are built by the tests from
// paths they created themselves; quote() keeps those paths whole.
#include <sys/wait.h>
#include <unistd.h>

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

// Runs one disabled test of this test program (`filter`, named with its DISABLED_ prefix) in a new
// process, behind `wrapper` (a script with its arguments that sets up the world the test needs and
// then runs the rest of its command line). True when that test ran and passed; `out` holds the output.
inline bool inner_test_passes(const std::string& wrapper, const std::string& filter, std::string& out) {
    ShellResult r = sh(wrapper + " /proc/" + std::to_string(::getpid()) +
                       "/exe --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>&1");
    out = r.out;
    return r.code == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos;
}

}  // namespace th::test
