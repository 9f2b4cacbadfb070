/*
 * Starts programs in their own process group with two output pipes, and collects output and exit
 * code under a deadline. start_process makes the pipes and hands their read ends and the pid to a
 * StreamedProcess, which closes, kills and reaps on destruction. run_with_timeout drains both
 * pipes of such an object until they are closed and the program is reaped. Because the object owns
 * the child from the start, an exception at any point in that loop still ends it.
 */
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
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"


namespace th {

namespace {

std::string os_error(int err) {
    return std::strerror(err);
}

}  // namespace

// The members start from their empty defaults, so the release inside the assignment finds nothing
// to do.
StreamedProcess::StreamedProcess(StreamedProcess&& o) noexcept { *this = std::move(o); }

StreamedProcess& StreamedProcess::operator=(StreamedProcess&& o) noexcept {
    if (this != &o) {
        // The process held so far is killed and reaped first; overwriting its pid and descriptors
        // would leak them. The source ends up with -1 in each, so its destructor does nothing.
        release();
        pid_ = std::exchange(o.pid_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        reaped_ = std::exchange(o.reaped_, false);
        code_ = std::exchange(o.code_, std::nullopt);
    }
    return *this;
}

StreamedProcess::~StreamedProcess() { release(); }

void StreamedProcess::release() {
    close_out();
    close_err();
    if (pid_ > 0 && !reaped_) {
        // Killing comes before waiting, or the wait would last as long as the program chose to
        // run.
        kill_group();
        wait();
    }
    pid_ = -1;
}

void StreamedProcess::close_out() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void StreamedProcess::close_err() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
}

void StreamedProcess::kill_group() {
    // A negative pid addresses the group. The guard matters: with pid_ at -1 the call would signal
    // process 1.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool StreamedProcess::try_wait() {
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means still running, and nothing changes.
    if (r == pid_) record(status);
    // Someone else reaped it (SIGCHLD ignored): it has ended, its code is unknown.
    if (r < 0 && errno == ECHILD) reaped_ = true;
    return reaped_;
}

void StreamedProcess::wait() {
    if (reaped_ || pid_ <= 0) return;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r == pid_) record(status);
    // Set even when waitpid failed, so that callers do not wait again; code_ then stays empty.
    reaped_ = true;
}

void StreamedProcess::record(int status) {
    reaped_ = true;
    // An exit with 3 gives code 3; death by SIGKILL leaves the code empty.
    if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
}

// The read ends belong to child as soon as they exist and are closed by its destructor on a throw.
// The write ends are plain integers, so each way out must close them by hand.
StreamedProcess start_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::filesystem::path>& cwd,
                           const std::map<std::string, std::string>& extra_env,
                           const std::vector<std::string>& unset_env) {
    auto fail = [&](int err) { return error_msg(program + ": " + os_error(err)); };
    StreamedProcess child;
    int out_w = -1, err_w = -1;
    auto close_write_ends = [&] {
        if (out_w >= 0) ::close(out_w);
        if (err_w >= 0) ::close(err_w);
        out_w = err_w = -1;
    };
    int p[2];
    // O_CLOEXEC keeps programs started from other threads from inheriting these ends; a stray
    // write end would hold back end-of-file.
    if (::pipe2(p, O_CLOEXEC) != 0) throw fail(errno);
    child.out_ = p[0];
    out_w = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        // Saved first, as close may change errno.
        int e = errno;
        close_write_ends();
        throw fail(e);
    }
    child.err_ = p[0];
    err_w = p[1];

    pid_t pid = -1;
    try {
        pid = spawn_in_group(program, args, cwd, extra_env, -1, out_w, err_w, unset_env);
    } catch (...) {
        close_write_ends();
        throw;
    }
    // The parent must drop its copies, or reading would never reach end-of-file.
    close_write_ends();
    child.pid_ = pid;
    return child;
}

ProcOutput run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            std::chrono::milliseconds timeout,
                            const std::map<std::string, std::string>& extra_env,
                            std::chrono::milliseconds poll, const std::vector<std::string>& unset_env,
                            size_t max_bytes) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto fail = [&](int err) { return error_msg(program + ": " + os_error(err)); };

    // Whatever leaves the run early (time-out or an error while reading) kills the whole group.
    StreamedProcess child = start_process(program, args, cwd, extra_env, unset_env);

    std::string out, err;
    char buf[65536];
    // A closed pipe does not mean the program ended, nor the reverse: a background child can hold
    // a pipe open after it. So all three are required.
    while (child.out_fd() >= 0 || child.err_fd() >= 0 || !child.ended()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // One last look, so a program that finished right at the deadline still counts as a
            // success.
            child.try_wait();
            if (child.out_fd() < 0 && child.err_fd() < 0 && child.ended()) break;
            child.kill_group();
            child.wait();
            throw error_msg(program + ": timed out");
        }
        if (child.out_fd() < 0 && child.err_fd() < 0) {
            // Both streams ended; the program may still be running.
            if (child.try_wait()) break;
            // Never sleeps past the deadline.
            std::this_thread::sleep_for(std::min(poll, left));
            continue;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (child.out_fd() >= 0) fds[n++] = {child.out_fd(), POLLIN, 0};
        if (child.err_fd() >= 0) fds[n++] = {child.err_fd(), POLLIN, 0};
        // Waiting on both pipes at once keeps a program from stalling on a full stderr while
        // stdout is being read. The cap of 60 seconds keeps the value within int; waking with
        // nothing ready just loops.
        int pr = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up may come without POLLIN; the read is still needed, since its 0 closes the
            // pipe here.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const bool is_out = fds[i].fd == child.out_fd();
            std::string& dst = is_out ? out : err;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                // With 90 bytes held, a limit of 100 and 30 read, 10 are kept. Reading goes on
                // beyond the limit so the program does not block on a full pipe.
                if (dst.size() < max_bytes) dst.append(buf, std::min(static_cast<size_t>(got), max_bytes - dst.size()));
            } else if (got == 0) {
                if (is_out)
                    child.close_out();
                else
                    child.close_err();
            } else if (errno != EINTR && errno != EAGAIN) {
                throw fail(errno);
            }
        }
    }
    // Converted once at the end, so a character split across two reads stays whole.
    return ProcOutput{lossy_utf8(out), lossy_utf8(err), child.code()};
}

std::vector<std::string> shell_command(const std::string& line) {
    // The line is a single argument that the shell parses, so quoting inside it is up to the
    // caller.
    return {"/bin/sh", "-c", line};
}

}  // namespace th
