/*
 * Starts a program with its standard streams on pipes and looks after it until it is reaped.
 * run_child ties the parts together: a StdinFeeder thread writes the input while the calling
 * thread polls both outputs, so a full input pipe and a full output pipe cannot block each other.
 * Ending a wait early goes through kill_group, which takes away the pipe's readers and so lets the
 * feeder's write fail and its thread be joined. LineReader stands apart: it works on a bare
 * descriptor and keeps unread bytes between calls.
 */
#include "core/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/spawn.hpp"

namespace th {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // O_CLOEXEC keeps these descriptors out of other programs started meanwhile; an inherited copy
    // of a write end would hide the end of the stream from its reader.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first because closing the descriptors may overwrite errno.
        int e = errno;
        close_all();
        throw error_msg(spec.program + ": " + std::strerror(e));
    }
    std::unique_ptr<ChildProcess> c(new ChildProcess());
    try {
        // Until this succeeds the arrays own the descriptors and c still has pid_ -1, so on a
        // throw its destructor neither kills nor closes anything.
        c->pid_ = spawn_in_group(spec.program, spec.args, spec.cwd, spec.extra_env, in[0], out[1], err[1],
                                 spec.unset_env);
    } catch (...) {
        close_all();
        throw;
    }
    // The parent must drop the child's ends: with out[1] open here a read would never see end of
    // file, and with in[0] open a write would never fail with EPIPE.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    c->in_ = in[1];
    c->out_ = out[0];
    c->err_ = err[0];
    return c;
}

ChildProcess::~ChildProcess() {
    // Killing comes first, or the blocking waitpid below would last until the program ended by
    // itself.
    kill_group();
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ChildProcess::try_wait() {
    if (reaped_ || pid_ <= 0) return reaped_;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // waitpid answers 0 while the program still runs.
    if (r != pid_) return false;
    reaped_ = true;
    if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
    // What the program left running in its group goes with it.
    kill_group();
    return true;
}

void ChildProcess::kill_group() {
    // The signal goes out once only, because after reaping the number may be given to something
    // else. Without the pid_ check the initial -1 would be negated to 1 and address that process.
    if (pid_ > 0 && !killed_) {
        ::kill(-pid_, SIGKILL);
        killed_ = true;
    }
}

void ChildProcess::write_all(std::string_view bytes) {
    if (in_ < 0) throw AppError::io("standard input is closed");
    // A reader that went away must answer EPIPE here, not end this process: SIGPIPE is blocked for
    // this thread during the write and a pending one is taken off again.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int failure = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        // A pipe may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The pending signal has to be taken off before the old mask returns, since unblocking would
    // deliver it.
    if (failure == EPIPE) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failure) throw AppError::io(std::strerror(failure));
}

void ChildProcess::close_stdin() {
    close_fd(in_);
}

LineReader::Status LineReader::next(std::string& line,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        auto nl = buf_.find('\n', start_);
        if (nl != std::string::npos) {
            bool drop = skipping_;
            skipping_ = false;
            if (!drop) line.assign(buf_, start_, nl - start_);
            start_ = nl + 1;
            // Consumed bytes are erased only after more than 64 KiB of them, so that short lines
            // do not each move the whole buffer. The line was copied out before this.
            if (start_ > 65536) {
                buf_.erase(0, start_);
                start_ = 0;
            }
            if (!drop) return Status::Line;
            continue;
        }
        // With a cap of 10, 11 held bytes without a newline are cleared; if "xyz\nnext\n" follows,
        // "xyz" is dropped with its newline and "next" is returned.
        if (buf_.size() - start_ > max_) {
            // Too long: forget what is held and drop the rest of this line.
            buf_.clear();
            start_ = 0;
            skipping_ = true;
        }
        if (eof_) {
            // A last line without a newline still counts as a line; the call after it finds the
            // buffer empty and returns End.
            if (start_ < buf_.size() && !skipping_) {
                line.assign(buf_, start_, std::string::npos);
                buf_.clear();
                start_ = 0;
                return Status::Line;
            }
            return Status::End;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
            // Checked only when no complete line is buffered, so held lines are returned even
            // after the deadline. Less than one millisecond left rounds to 0 and is a timeout.
            if (left.count() <= 0) return Status::Timeout;
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
        }
        pollfd p{fd_, POLLIN, 0};
        int pr = ::poll(&p, 1, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            eof_ = true;
            continue;
        }
        if (pr == 0) continue;
        char chunk[8192];
        ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            buf_.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            eof_ = true;
        }
    }
}

}  // namespace th

namespace th {

StdinFeeder::StdinFeeder(ChildProcess& child, std::string bytes) : child_(child), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] {
        try {
            child_.write_all(bytes_);
        } catch (const AppError& e) {
            error_ = e.detail();
        }
        // Runs after a failed write too. done_ is set last, so the destructor skips the kill only
        // when nothing is left to write or close.
        child_.close_stdin();
        done_ = true;
    });
}

StdinFeeder::~StdinFeeder() {
    if (thread_.joinable()) {
        if (!done_) child_.kill_group();
        thread_.join();
    }
}

std::optional<std::string> StdinFeeder::finish() {
    if (thread_.joinable()) thread_.join();
    return error_;
}

ChildResult run_child(const ChildSpec& spec, std::string input, std::chrono::milliseconds limit,
                      const std::atomic<bool>* cancel, std::size_t max_keep) {
    using clock = std::chrono::steady_clock;
    auto child = ChildProcess::start(spec);
    ChildResult r;
    auto deadline = clock::now() + limit;
    // Declared after child and so destroyed before it, as the feeder holds a reference to the
    // child.
    StdinFeeder feeder(*child, std::move(input));
    int fds[2] = {child->stdout_fd(), child->stderr_fd()};
    std::string* sinks[2] = {&r.out, &r.err};
    bool open[2] = {true, true};
    auto stop = [&](bool& flag) {
        flag = true;
        child->kill_group();
    };
    for (;;) {
        if (cancel && cancel->load()) {
            stop(r.cancelled);
            break;
        }
        auto now = clock::now();
        if (now >= deadline) {
            stop(r.timed_out);
            break;
        }
        // A program can close both outputs and keep running, so its exit is polled every 10 ms
        // with the limit and cancel checks still in force.
        if (!open[0] && !open[1]) {
            if (child->try_wait()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                p[n] = pollfd{fds[i], POLLIN, 0};
                which[n++] = i;
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Waiting at most 50 ms at a time bounds how long a set cancel flag goes unnoticed.
        int pr = ::poll(p, n, static_cast<int>(std::min<int64_t>(left, 50)));
        if (pr < 0 && errno != EINTR) break;
        for (nfds_t k = 0; pr > 0 && k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[8192];
            ssize_t got = ::read(p[k].fd, chunk, sizeof chunk);
            if (got > 0) {
                std::string& sink = *sinks[which[k]];
                // With max_keep 10000, a first chunk of 8192 is kept whole, the next adds 1808 and
                // later ones 0. The inner min keeps the unsigned subtraction from wrapping.
                sink.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(got), max_keep - std::min(max_keep, sink.size())));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                open[which[k]] = false;
            }
        }
        // A program that ended while something it started still holds the pipes: its group goes too.
        if (child->try_wait() && (open[0] || open[1])) continue;
    }
    // Joins the writer before its error is read.
    r.write_error = feeder.finish();
    if (!r.timed_out && !r.cancelled) r.code = child->exit_code();
    return r;
}

}  // namespace th
