#pragma once
// Looks at the machine's processes through /proc, for tests that must show nothing was left running.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace th::test {

// Live (not yet reaped zombie) processes whose process group is `pgid`.
inline std::vector<int> live_members(int pgid) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that exits between listing and reading fails the read with ESRCH, which the
        // standard streams throw; it is gone, so it is skipped.
        std::string stat;
        if (std::FILE* f = std::fopen((e.path() / "stat").c_str(), "re")) {
            char buf[1024];
            stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace th::test
