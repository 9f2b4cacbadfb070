#pragma once
// A child program that stays running while the caller talks to it: three pipes, its own process
// group, a group kill, and a line reader with a deadline. Used by long-lived helpers (MCP servers,
// tool runs) that core's one-shot runner (core/proc.hpp) does not fit.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace th {

struct ChildSpec {
    std::string program;  // a path, or a bare name searched on PATH; never a shell line
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> extra_env;  // added to (and replacing in) the inherited ones
    std::vector<std::string> unset_env;            // inherited variables the child does not get
};

class ChildProcess {
  public:
    // Starts the program with its standard input, output and error piped, in a process group of its
    // own. A program that cannot be started throws error_msg("<program>: <os error>") at once.
    static std::unique_ptr<ChildProcess> start(const ChildSpec& spec);
    // Kills the whole group, closes the pipes and reaps the child.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }

    // Writes all bytes to standard input; throws AppError Io on failure (a closed pipe included).
    void write_all(std::string_view bytes);
    void close_stdin();
    // SIGKILL to the group; idempotent.
    void kill_group();
    // True once the program has ended (reaped here); does not block.
    bool try_wait();
    // The exit code once ended; empty when a signal ended it.
    std::optional<int> exit_code() const { return code_; }

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool killed_ = false;
    bool reaped_ = false;
    std::optional<int> code_;
};

// Writes bytes to a child's standard input on a thread of its own and then closes it, so that a child
// that does not read cannot hold its caller: the caller keeps its own time limit and cancel checks and
// kills the child when they end the wait, which ends the write. Destroying a feeder that has not
// finished kills the child's group first.
class StdinFeeder {
  public:
    StdinFeeder(ChildProcess& child, std::string bytes);
    ~StdinFeeder();
    StdinFeeder(const StdinFeeder&) = delete;
    StdinFeeder& operator=(const StdinFeeder&) = delete;
    // Waits for the writer; the write's failure text, if any.
    std::optional<std::string> finish();

  private:
    ChildProcess& child_;
    std::string bytes_;
    std::atomic<bool> done_{false};
    std::optional<std::string> error_;
    std::thread thread_;
};

// What a child left when run_child is done with it. Output is raw bytes; each stream keeps at most
// max_keep bytes and the rest is read and dropped.
struct ChildResult {
    std::string out, err;
    std::optional<int> code;  // empty when a signal ended it, or when it was killed here
    bool timed_out = false, cancelled = false;
    std::optional<std::string> write_error;
};

// Starts the child (the start error of ChildProcess::start), writes input to its standard input beside
// the reading, reads both outputs to their end and waits for its exit, for at most `limit`. On the
// limit or when *cancel is set the whole group is killed and the result says so.
ChildResult run_child(const ChildSpec& spec, std::string input, std::chrono::milliseconds limit,
                      const std::atomic<bool>* cancel = nullptr, std::size_t max_keep = 16u << 20);

// Reads lines from a file descriptor it does not own, through a buffer of 8192 bytes. A line longer
// than the cap is dropped whole, so a peer cannot make it hold unbounded memory.
class LineReader {
  public:
    enum class Status { Line, End, Timeout };
    explicit LineReader(int fd, std::size_t max_line = 16u << 20) : fd_(fd), max_(max_line) {}
    // The next line without its "\n" (raw bytes; decode with lossy_utf8 when text is wanted). End at
    // the end of the stream or on a read failure; Timeout when the deadline passes first.
    Status next(std::string& line,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  private:
    int fd_;
    std::size_t max_;
    std::string buf_;
    std::size_t start_ = 0;
    bool eof_ = false, skipping_ = false;
};

}  // namespace th
