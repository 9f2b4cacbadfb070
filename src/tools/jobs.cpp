/*
 * Runs shell commands as background jobs and streams their output as events. run starts the
 * process, registers its cancel signal and hands both to a new thread, where supervise reads the
 * pipes, waits for the end and emits job-exit. cancel and stop_all only fire the signal and leave
 * the killing to that thread. mu_ guards the signals and threads_mu_ the threads; no join is made
 * under either lock, because a job's thread takes both before it ends. The threads use the
 * AppState by reference, so it must outlive them.
 */
#include "tools/jobs.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/activity.hpp"
#include "core/event_fd.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "projects/services.hpp"

namespace th::tools {

namespace {

// Cuts a stream into lines as they arrive: "\n" ends a line and a "\r" before it goes too; the last
// piece without "\n" is a line of its own when it is not empty. Invalid UTF-8 is replaced, so one bad
// byte does not hide the rest of the output.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_line) : max_(max_line) {}

    template <class Emit>
    void feed(std::string_view bytes, Emit&& emit) {
        // The rest of an earlier read is still in front, so a line or a "\r\n" split over two
        // reads is found whole. "a\r\nb" emits "a" and keeps "b".
        buf_.append(bytes);
        std::size_t start = 0;
        for (;;) {
            auto nl = buf_.find('\n', start);
            if (nl == std::string::npos) break;
            std::size_t end = nl;
            if (end > start && buf_[end - 1] == '\r') --end;
            emit(std::string_view(buf_).substr(start, end - start));
            start = nl + 1;
        }
        buf_.erase(0, start);
        // Bounds what is held while no newline comes. With a limit of 4, "abcé" (5 bytes) backs up
        // from the second byte of é, emits "abc" and keeps é.
        while (buf_.size() >= max_) {
            std::size_t cut = max_;
            // Keep a character whole: back up over continuation bytes.
            while (cut > 0 && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80) --cut;
            // A cut of 0 would remove nothing and repeat forever, so a run of continuation bytes
            // is cut at the limit.
            if (cut == 0) cut = max_;
            emit(std::string_view(buf_).substr(0, cut));
            buf_.erase(0, cut);
        }
    }

    template <class Emit>
    void finish(Emit&& emit) {
        if (!buf_.empty()) emit(std::string_view(buf_));
        buf_.clear();
    }

  private:
    std::size_t max_;
    std::string buf_;
};

// The text after "<program>: " of a start failure of the process runner.
std::string os_text(const AppError& e, const std::string& program) {
    const std::string& d = e.detail();
    const std::string prefix = program + ": ";
    return d.rfind(prefix, 0) == 0 ? d.substr(prefix.size()) : d;
}

}  // namespace

// The one-shot cancel signal of a job: the map holds it until the job ends or is cancelled, the job's
// thread waits on its descriptor together with the output pipes.
struct Jobs::Signal : EventFd {
    void fire() const { signal(); }
};

struct Jobs::Run {
    std::string id, label, command;
    StreamedProcess child;
    std::shared_ptr<Signal> signal;
};

Jobs::Jobs(JobLimits limits) : limits_(limits) {}

Jobs::~Jobs() { stop_all(); }

void Jobs::stop_all() {
    std::vector<std::shared_ptr<Signal>> signals;
    {
        std::lock_guard lk(mu_);
        for (auto& [id, s] : entries_) signals.push_back(s);
        entries_.clear();
    }
    for (auto& s : signals) s->fire();
    std::unordered_map<std::string, std::thread> threads;
    {
        std::lock_guard lk(threads_mu_);
        // Taken out under the lock and joined below without it. A thread that ends after this
        // still adds its id to finished_; reap_finished skips an id that has no thread.
        threads.swap(threads_);
        finished_.clear();
    }
    for (auto& [id, t] : threads)
        if (t.joinable()) t.join();
}

std::string Jobs::run(AppState& st, const std::string& command, const std::optional<std::string>& project_id,
                      const std::optional<std::string>& label, const std::optional<std::string>& subdir) {
    std::filesystem::path cwd;
    if (project_id) {
        cwd = projects::resolve_project_path(st, *project_id, subdir.value_or(".")).full;
    } else {
        auto home = platform::home_dir();
        if (!home) throw error_msg("no home dir");
        cwd = *home;
    }
    auto run = std::make_unique<Run>();
    run->id = new_uuid();
    run->label = label.value_or("command");
    run->command = command;
    if (trim_unicode(command).empty()) throw error_msg("empty command");

    const auto argv = shell_command(command);
    try {
        run->child = start_process(argv[0], {argv.begin() + 1, argv.end()}, cwd,
                                   {{"FORCE_COLOR", "0"}, {"CLICOLOR", "0"}});
    } catch (const AppError& e) {
        throw error_msg("cannot start: " + os_text(e, argv[0]));
    }
    run->signal = std::make_shared<Signal>();
    {
        std::lock_guard lk(mu_);
        // Registered before the thread starts: supervise removes the entry at its end, and one
        // added later could stay behind for a job that is gone.
        entries_[run->id] = run->signal;
    }
    log_activity(st, "info", "tools", fmt::format("▶ {}: {}", run->label, run->command), cwd.string());

    reap_finished();
    const std::string id = run->id;
    // Held until the new thread is in the map, since that thread needs this lock to report itself
    // finished and its id must then be found in threads_.
    std::lock_guard lk(threads_mu_);
    threads_.emplace(id, std::thread([this, &st, r = std::move(run)]() mutable {
                         supervise(st, *r);
                         std::lock_guard lk(threads_mu_);
                         finished_.push_back(r->id);
                     }));
    return id;
}

// False for an id that is unknown, ended or already cancelled, as the first cancel takes the entry
// out. True means the signal was fired, not that the process has ended; the job-exit event tells
// that.
bool Jobs::cancel(const std::string& job_id) {
    std::shared_ptr<Signal> s;
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(job_id);
        if (it == entries_.end()) return false;
        s = std::move(it->second);
        entries_.erase(it);
    }
    s->fire();
    return true;
}

std::size_t Jobs::running() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

// Called at each start of a job, so threads of ended jobs do not pile up. A thread adds its id to
// finished_ as its last act, so these joins are short.
void Jobs::reap_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(threads_mu_);
        for (const auto& id : finished_) {
            auto it = threads_.find(id);
            if (it == threads_.end()) continue;
            done.push_back(std::move(it->second));
            threads_.erase(it);
        }
        finished_.clear();
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

void Jobs::supervise(AppState& st, Run& run) {
    StreamedProcess& child = run.child;
    LineSplitter splitters[2] = {LineSplitter(limits_.max_line), LineSplitter(limits_.max_line)};
    const char* names[2] = {"stdout", "stderr"};
    auto emitter = [&](int i) {
        return [&, i](std::string_view line) {
            Json p;
            p["jobId"] = run.id;
            p["data"] = lossy_utf8(line) + "\n";
            p["stream"] = names[i];
            st.events.emit("job-output", p);
        };
    };
    auto fd_of = [&](int i) { return i == 0 ? child.out_fd() : child.err_fd(); };
    auto close_stream = [&](int i) {
        splitters[i].finish(emitter(i));
        if (i == 0)
            child.close_out();
        else
            child.close_err();
    };

    bool cancelled = false;
    std::chrono::steady_clock::time_point drain_deadline;
    char buf[8192];
    for (;;) {
        const bool open = fd_of(0) >= 0 || fd_of(1) >= 0;
        // Without a cancel the process is reaped only after both pipes are closed, so its output
        // goes out before the exit is reported and its id still names the group for kill_group.
        if (!open && child.try_wait()) break;

        // -1 waits for output or a cancel without a limit. With both pipes closed nothing here
        // reports the exit, so poll wakes after each exit_poll to let try_wait look.
        int timeout = -1;
        if (cancelled) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                drain_deadline - std::chrono::steady_clock::now());
            // A process that left the group can outlive the kill and hold a pipe open; past the
            // deadline its output is given up so that the job can end.
            if (left.count() <= 0) {
                close_stream(0);
                close_stream(1);
                break;
            }
            timeout = static_cast<int>(left.count());
        } else if (!open) {
            timeout = static_cast<int>(limits_.exit_poll.count());
        }

        pollfd fds[3];
        int which[3];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (fd_of(i) >= 0) {
                // Slots shift when a stream closes: with stdout closed, slot 0 is stderr (1) and
                // slot 1 is the signal (2).
                which[n] = i;
                fds[n++] = {fd_of(i), POLLIN, 0};
            }
        // Nothing in this loop reads the signal, so after a cancel it would stay ready and make
        // poll return at once each round.
        if (!cancelled) {
            which[n] = 2;
            fds[n++] = {run.signal->fd, POLLIN, 0};
        }
        int pr = ::poll(fds, n, timeout);
        if (pr < 0 && errno != EINTR) {
            // Cannot wait on the pipes any more: end the job the way a cancel does.
            close_stream(0);
            close_stream(1);
            child.kill_group();
            child.wait();
            break;
        }
        for (nfds_t k = 0; pr > 0 && k < n; ++k) {
            if (!fds[k].revents) continue;
            if (which[k] == 2) {
                cancelled = true;
                // Until it is reaped (only here), the leader's id still names its group, also when
                // it has ended and a member it left behind holds the pipes.
                if (!child.ended()) child.kill_group();
                child.wait();
                drain_deadline = std::chrono::steady_clock::now() + limits_.drain_after_cancel;
                continue;
            }
            const int i = which[k];
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0)
                splitters[i].feed(std::string_view(buf, static_cast<size_t>(got)), emitter(i));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close_stream(i);
        }
    }

    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(run.id);
        if (it != entries_.end() && it->second == run.signal) entries_.erase(it);
    }
    // A cancelled job reports no code, even if the process had already ended by itself. An empty
    // optional is unequal to 0, so a job without a code that was not cancelled is logged as an
    // error.
    const std::optional<int> code = cancelled ? std::nullopt : child.code();
    const char* level = cancelled ? "warning" : (code == 0 ? "success" : "error");
    std::string message = code ? fmt::format("■ {}: exit {}", run.label, *code)
                               : fmt::format("■ {}: stopped", run.label);
    log_activity(st, level, "tools", std::move(message), run.command);

    // Sent last: both streams are finished and the entry is gone, so no output of this job follows
    // and running() no longer counts it.
    Json exit;
    exit["jobId"] = run.id;
    exit["code"] = code ? Json(*code) : Json(nullptr);
    exit["cancelled"] = cancelled;
    st.events.emit("job-exit", exit);
}

}  // namespace th::tools
