#pragma once
// The program started headless on a fresh data folder for a benchmark, from a link in that folder so
// that nothing is left beside the built program.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

struct BenchServer {
    std::filesystem::path dir;
    pid_t pid = -1;
    int port = 0;
    std::string token;

    // False (with a message on stderr) when the program did not print its address. `launcher`: a
    // program on the PATH that runs the rest of its arguments in its own place (`prlimit ... --`);
    // `seed`: fills the data folder (made, empty) before the program starts on it.
    bool start(const std::string& built, const std::vector<std::string>& launcher = {},
               const std::function<void(const std::filesystem::path&)>& seed = {}) {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/thb-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "bin");
        std::string exe = (dir / "bin" / "tarnikhub").string();
        std::error_code ec;
        fs::create_hard_link(built, exe, ec);
        if (ec) fs::copy_file(built, exe);
        if (seed) {
            fs::create_directories(dir / "data");
            seed(dir / "data");
        }
        std::vector<std::string> args = launcher;
        args.insert(args.end(), {exe, "--serve", "--data-dir", (dir / "data").string()});
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int rc = launcher.empty() ? posix_spawn(&pid, exe.c_str(), &fa, nullptr, av.data(), environ)
                                  : posix_spawnp(&pid, launcher[0].c_str(), &fa, nullptr, av.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            return false;
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(.*127\.0\.0\.1:(\d+)/\?token=(\w+))"))) {
            std::fprintf(stderr, "no address line: %s\n", line.c_str());
            return false;
        }
        port = std::stoi(m[1]);
        token = m[2];
        return true;
    }
    ~BenchServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};
