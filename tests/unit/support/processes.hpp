#pragma once
// Looks at the machine's processes through /proc, for tests that must show nothing was left running.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "waits.hpp"

namespace th::test {

// The processes whose /proc/<pid>/<file> (its first 4 KiB) `keep` accepts.
template <class Keep>
std::vector<int> processes_where(const char* file, Keep&& keep) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that exits between listing and reading fails the read with ESRCH, which the
        // standard streams throw; it is gone, so it is skipped.
        std::string text;
        if (std::FILE* f = std::fopen((e.path() / file).c_str(), "re")) {
            char buf[4096];
            text.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
        if (!text.empty() && keep(text)) out.push_back(std::stoi(name));
    }
    return out;
}

// Live (not yet reaped zombie) processes whose process group is `pgid`.
inline std::vector<int> live_members(int pgid) {
    return processes_where("stat", [pgid](const std::string& stat) {
        auto close = stat.rfind(')');
        if (close == std::string::npos) return false;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
        return pgrp == pgid && state != 'Z' && state != 'X';
    });
}

// Live processes whose real user is `uid`.
inline std::vector<int> processes_of(unsigned uid) {
    return processes_where("status", [uid](const std::string& status) {
        auto at = status.find("\nUid:");
        unsigned real = 0;
        if (at == std::string::npos || std::sscanf(status.c_str() + at + 5, "%u", &real) != 1) return false;
        return real == uid && status.find("\nState:\tZ") == std::string::npos;
    });
}

// What is left of a group that was sent SIGKILL: the kernel ends its members a moment later, and on
// a busy machine that moment can be long. Empty once they are all gone; a group that was never
// killed is still there when the (generous) limit ends.
inline std::vector<int> members_left(int pgid) {
    std::vector<int> left;
    wait_until([&] { return (left = live_members(pgid)).empty(); });
    return left;
}

// The pid a test's shell wrote with `echo $$ > file`, once the whole line is there: a process
// stopped early may have made the file and not yet written to it.
inline std::optional<int> pid_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || in.eof()) return std::nullopt;
    try {
        return std::stoi(line);
    } catch (...) {
        return std::nullopt;
    }
}

// For a run that a test lets meet its time limit and that writes its pid on the way: `attempt` runs
// it with the limit given (none: the run's own, short one) and answers the pid when the run got that
// far. On a busy machine a program may be stopped before it has started, so longer limits follow
// until one run gets there. The pid, or none when even the longest limit was not enough.
template <class Attempt>
std::optional<int> pid_before_limit(Attempt attempt) {
    using std::chrono::milliseconds;
    for (std::optional<milliseconds> limit : {std::optional<milliseconds>{}, std::optional{milliseconds(5'000)},
                                              std::optional{milliseconds(30'000)}, std::optional{milliseconds(120'000)}})
        if (std::optional<int> pid = attempt(limit)) return pid;
    return std::nullopt;
}

}  // namespace th::test
