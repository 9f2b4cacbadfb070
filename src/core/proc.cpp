#include "core/proc.hpp"
#include "core/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"


namespace th {

namespace {

std::string os_error(int err) {
    return std::strerror(err);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The child runs in its own process group; whatever leaves the run early (time-out or an error while
// reading) kills the whole group, so nothing the program started outlives the run.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    std::optional<int> code;

    ~Child() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            wait_blocking();
        }
    }
    bool try_wait() {
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid) record(status);
        // Someone else reaped it (SIGCHLD ignored): it has ended, its code is unknown.
        if (r < 0 && errno == ECHILD) reaped = true;
        return reaped;
    }
    void wait_blocking() {
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        if (r == pid) record(status);
        reaped = true;
    }
    void record(int status) {
        reaped = true;
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
    }
};


}  // namespace

ProcOutput run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            std::chrono::milliseconds timeout,
                            const std::map<std::string, std::string>& extra_env,
                            std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto fail = [&](int err) { return error_msg(program + ": " + os_error(err)); };

    Fd out_r, out_w, err_r, err_w;
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw fail(errno);
        out_r.fd = p[0];
        out_w.fd = p[1];
        if (::pipe2(p, O_CLOEXEC) != 0) throw fail(errno);
        err_r.fd = p[0];
        err_w.fd = p[1];
    }

    Child child;
    child.pid = spawn_in_group(program, args, cwd, extra_env, -1, out_w.fd, err_w.fd);
    out_w.reset();
    err_w.reset();

    std::string out, err;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0 || !child.reaped) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (!child.reaped) child.try_wait();
            if (out_r.fd < 0 && err_r.fd < 0 && child.reaped) break;
            ::kill(-child.pid, SIGKILL);
            child.wait_blocking();
            throw error_msg(program + ": timed out");
        }
        if (out_r.fd < 0 && err_r.fd < 0) {
            // Both streams ended; the program may still be running.
            if (child.try_wait()) break;
            std::this_thread::sleep_for(std::min(poll, left));
            continue;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        int pr = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& f = fds[i].fd == out_r.fd ? out_r : err_r;
            std::string& dst = fds[i].fd == out_r.fd ? out : err;
            ssize_t got = ::read(f.fd, buf, sizeof buf);
            if (got > 0) {
                dst.append(buf, static_cast<size_t>(got));
            } else if (got == 0) {
                f.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                throw fail(errno);
            }
        }
    }
    return ProcOutput{lossy_utf8(out), lossy_utf8(err), child.code};
}

std::vector<std::string> shell_command(const std::string& line) {
    return {"/bin/sh", "-c", line};
}

}  // namespace th
