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
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        throw error_msg(spec.program + ": " + std::strerror(e));
    }
    std::unique_ptr<ChildProcess> c(new ChildProcess());
    try {
        c->pid_ = spawn_in_group(spec.program, spec.args, spec.cwd, spec.extra_env, in[0], out[1], err[1]);
    } catch (...) {
        close_all();
        throw;
    }
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    c->in_ = in[1];
    c->out_ = out[0];
    c->err_ = err[0];
    return c;
}

ChildProcess::~ChildProcess() {
    kill_group();
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildProcess::kill_group() {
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
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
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
            if (start_ > 65536) {
                buf_.erase(0, start_);
                start_ = 0;
            }
            if (!drop) return Status::Line;
            continue;
        }
        if (buf_.size() - start_ > max_) {
            // Too long: forget what is held and drop the rest of this line.
            buf_.clear();
            start_ = 0;
            skipping_ = true;
        }
        if (eof_) {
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
