#pragma once
// A child program that stays running while the caller talks to it: three pipes, its own process
// group, a group kill, and a line reader with a deadline. Used by long-lived helpers (MCP servers,
// tool runs) that core's one-shot runner (core/proc.hpp) does not fit.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th {

struct ChildSpec {
    std::string program;  // a path, or a bare name searched on PATH; never a shell line
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> extra_env;  // added to (and replacing in) the inherited ones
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

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool killed_ = false;
};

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
