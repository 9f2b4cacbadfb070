#pragma once
// Looks at the machine's processes through /proc, for tests that must show nothing was left running.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace th::test
