/*
 * Starts programs that live on independently of this one. The argument list, file actions and
 * environment are all prepared first, then a single spawn uses them, and a background thread
 * collects the exit status.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/error.hpp"

extern char** environ;

namespace th::platform {

std::string terminal_program() {
    const char* t = std::getenv("TERMINAL");
    return (t && *t) ? std::string(t) : std::string("x-terminal-emulator");
}

void start_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::filesystem::path>& cwd, bool silent,
                    const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_s is complete: a later push_back could move the strings
    // and leave them dangling. The environment below is built in the same order for the same
    // reason.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    // The program outlives us: it must hold none of our sockets, database or lock files open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // File actions run in the order they were added, so these come after the closing of
    // descriptors from 3 up and replace 0, 1 and 2, standard error included.
    if (silent) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // An inherited variable that extra_env also names is left out, so the new program never
        // sees two entries for one name.
        if (!extra_env.count(std::string(entry.substr(0, entry.find('='))))) env_s.emplace_back(entry);
    }
    for (const auto& [k, v] : extra_env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // The spawn call returns its error number instead of setting errno, hence the message is built
    // from `rc`.
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw error_msg(program + ": " + std::generic_category().message(rc));
    // Reaped in the background so that no zombie stays; nobody waits for the result.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace th::platform
