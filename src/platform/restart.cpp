#include "platform/restart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/spawn.hpp"

namespace th::platform {

namespace {

// Between fork and exec only async-signal-safe calls are allowed: everything is prepared before.
[[noreturn]] void helper_body(int pidfd, pid_t pid, const char* path, char* const argv[], char* const envp[],
                              int wait_ms) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (null_fd != 0) close(null_fd);
    }
    // Keep the watch descriptor at 3 and drop everything else the program had open (its lock file,
    // its listening socket), so the restarted program can take them.
    int watch = -1;
    if (pidfd >= 0) {
        watch = dup2(pidfd, 3) == 3 ? 3 : -1;
    }
    if (close_range(watch == 3 ? 4 : 3, ~0U, 0) != 0) {
        for (int fd = watch == 3 ? 4 : 3; fd < 65536; ++fd) close(fd);
    }
    if (watch == 3) {
        struct pollfd p = {3, POLLIN, 0};
        while (poll(&p, 1, wait_ms) < 0 && errno == EINTR) {
        }
        close(3);
    } else {
        // No process descriptors on this kernel: poll for the pid instead.
        struct timespec step = {0, 100 * 1000 * 1000};
        for (int waited = 0; waited < wait_ms && kill(pid, 0) == 0; waited += 100) nanosleep(&step, nullptr);
    }
    execve(path, argv, envp);
    _exit(127);
}

}  // namespace

void spawn_restart_helper(pid_t pid, const RestartCommand& cmd, std::chrono::milliseconds wait) {
    std::string path = cmd.program.string();
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto argv = c_strings(argv_s);
    std::vector<std::string> env_s = merged_env(cmd.env);
    auto envp = c_strings(env_s);
    int wait_ms = int(wait.count());
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        if (pidfd >= 0) close(pidfd);
        throw std::system_error(err, std::generic_category());
    }
    if (child == 0) {
        // First child: start the helper in a session of its own and leave at once, so the helper is
        // nobody's child here and outlives this process.
        setsid();
        pid_t helper = fork();
        if (helper < 0) _exit(1);
        if (helper == 0) helper_body(pidfd, pid, path.c_str(), argv.data(), envp.data(), wait_ms);
        _exit(0);
    }
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::system_error(EAGAIN, std::generic_category());
}

}  // namespace th::platform
