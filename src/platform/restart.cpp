#include "platform/restart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/spawn.hpp"

namespace th::platform {

namespace {

constexpr std::size_t kMaxSecret = 4096;  // fits a pipe's buffer: writing it never waits for a reader

// Between fork and exec only async-signal-safe calls are allowed: everything is prepared before.
// `keep[i]` ends up at descriptor 3 + i, the watch descriptor after them; `high` has room for n + 1.
[[noreturn]] void helper_body(int pidfd, pid_t pid, const char* path, char* const argv[], char* const envp[],
                              int wait_ms, const int* keep, int n, int* high) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (null_fd != 0) close(null_fd);
    }
    // Every kept descriptor first goes above the numbers they end at (one may sit on another's
    // number), then into place; everything else the program had open (its lock file, its database)
    // is dropped, so the restarted program can take them.
    const int first_free = 3 + n + 1;
    for (int i = 0; i < n; ++i) high[i] = keep[i] >= 0 ? fcntl(keep[i], F_DUPFD_CLOEXEC, first_free) : -1;
    high[n] = pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, first_free) : -1;
    for (int i = 0; i < n; ++i) {
        // A number left empty, never holding some other descriptor the new program would take for it.
        if (high[i] < 0 || dup2(high[i], 3 + i) != 3 + i) close(3 + i);
    }
    const int watch = high[n] >= 0 && dup2(high[n], 3 + n) == 3 + n ? 3 + n : -1;
    if (close_range(unsigned(first_free), ~0U, 0) != 0) {
        for (int fd = first_free; fd < 65536; ++fd) close(fd);
    }
    if (watch >= 0) {
        struct pollfd p = {watch, POLLIN, 0};
        while (poll(&p, 1, wait_ms) < 0 && errno == EINTR) {
        }
        close(watch);
    } else {
        // No process descriptors on this kernel: poll for the pid instead.
        struct timespec step = {0, 100 * 1000 * 1000};
        for (int waited = 0; waited < wait_ms && kill(pid, 0) == 0; waited += 100) nanosleep(&step, nullptr);
    }
    execve(path, argv, envp);
    _exit(127);
}

void close_all(const std::vector<int>& fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

// A pipe holding `text` with its write end closed: the reader gets the text, then the end.
int pipe_with(const std::string& text) {
    if (text.size() > kMaxSecret) throw std::system_error(E2BIG, std::generic_category());
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    ssize_t n = write(p[1], text.data(), text.size());
    int err = errno;
    close(p[1]);
    if (n != ssize_t(text.size())) {
        close(p[0]);
        throw std::system_error(n < 0 ? err : EIO, std::generic_category());
    }
    return p[0];
}

}  // namespace

void spawn_restart_helper(pid_t pid, const RestartCommand& cmd, std::chrono::milliseconds wait) {
    std::vector<int> pipes;
    std::vector<int> keep;
    std::map<std::string, std::string> env = cmd.env;
    try {
        for (const auto& [name, fd] : cmd.fds) {
            env[name] = std::to_string(3 + keep.size());
            keep.push_back(fd);
        }
        for (const auto& [name, text] : cmd.secrets) {
            pipes.push_back(pipe_with(text));
            env[name] = std::to_string(3 + keep.size());
            keep.push_back(pipes.back());
        }
    } catch (...) {
        close_all(pipes);
        throw;
    }
    std::vector<int> high(keep.size() + 1);

    std::string path = cmd.program.string();
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto argv = c_strings(argv_s);
    std::vector<std::string> env_s = merged_env(env);
    auto envp = c_strings(env_s);
    int wait_ms = int(wait.count());
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        if (pidfd >= 0) close(pidfd);
        close_all(pipes);
        throw std::system_error(err, std::generic_category());
    }
    if (child == 0) {
        // First child: start the helper in a session of its own and leave at once, so the helper is
        // nobody's child here and outlives this process.
        setsid();
        pid_t helper = fork();
        if (helper < 0) _exit(1);
        if (helper == 0)
            helper_body(pidfd, pid, path.c_str(), argv.data(), envp.data(), wait_ms, keep.data(), int(keep.size()),
                        high.data());
        _exit(0);
    }
    if (pidfd >= 0) close(pidfd);
    close_all(pipes);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::system_error(EAGAIN, std::generic_category());
}

int take_handed_fd(const char* variable) {
    const char* v = std::getenv(variable);
    std::string text = v ? v : "";
    ::unsetenv(variable);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    int fd = std::stoi(text);
    if (fd <= 2) return -1;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

std::optional<std::string> take_handed_secret(const char* variable) {
    int fd = take_handed_fd(variable);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    // The text was in the pipe before this program started: what is not there now never comes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
        if (out.size() > kMaxSecret) {
            out.clear();
            break;
        }
    }
    close(fd);
    return out;
}

}  // namespace th::platform
