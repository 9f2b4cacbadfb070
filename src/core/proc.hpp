#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace th {

struct ProcOutput {
    std::string out;          // standard output, lossy UTF-8
    std::string err;          // standard error, lossy UTF-8
    std::optional<int> code;  // exit code; empty when a signal ended the program
};

// Runs a program (searched on PATH when not a path) with argv, no shell, stdin from /dev/null, in its
// own process group; reads both pipes to their end. On time-out the whole group is killed and it
// throws error_msg("<program>: timed out"); a program that cannot start throws
// error_msg("<program>: <os error>"). A non-zero exit is no error. Blocking: call it from a task or
// the blocking pool, never from the main executor.
// `poll` is how often a child that closed both its pipes is checked for having ended; variables
// named in unset_env are left out of the child's environment. Each stream keeps at most max_bytes;
// the rest is read and dropped, so a program that prints without end cannot exhaust memory.
ProcOutput run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& cwd,
                            std::chrono::milliseconds timeout,
                            const std::map<std::string, std::string>& extra_env = {},
                            std::chrono::milliseconds poll = std::chrono::milliseconds(10),
                            const std::vector<std::string>& unset_env = {},
                            size_t max_bytes = SIZE_MAX);

// A started program whose two output pipes the caller reads. It runs in its own process group with
// stdin from /dev/null; when the object goes away while the program still runs, the whole group is
// killed and the program reaped, so nothing it started outlives its owner.
class StreamedProcess {
  public:
    StreamedProcess() = default;
    StreamedProcess(StreamedProcess&& o) noexcept;
    StreamedProcess& operator=(StreamedProcess&& o) noexcept;
    StreamedProcess(const StreamedProcess&) = delete;
    StreamedProcess& operator=(const StreamedProcess&) = delete;
    ~StreamedProcess();

    pid_t pid() const { return pid_; }
    int out_fd() const { return out_; }  // -1 once closed
    int err_fd() const { return err_; }
    void close_out();
    void close_err();

    // True once the program has ended; does not block.
    bool try_wait();
    // Blocks until the program has ended.
    void wait();
    bool ended() const { return reaped_; }
    // The exit code once ended; empty when a signal ended it (or someone else reaped it).
    std::optional<int> code() const { return code_; }
    // SIGKILL to the program's whole process group.
    void kill_group();

  private:
    friend StreamedProcess start_process(const std::string&, const std::vector<std::string>&,
                                      const std::optional<std::filesystem::path>&,
                                      const std::map<std::string, std::string>&,
                                      const std::vector<std::string>&);
    void record(int status);
    void release();
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::optional<int> code_;
};

// Starts a program the way run_with_timeout does (searched on PATH when not a path, argv, no shell,
// environment plus extra_env) and hands back its output pipes. A program that cannot start throws
// error_msg("<program>: <os error>").
StreamedProcess start_process(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::filesystem::path>& cwd,
                           const std::map<std::string, std::string>& extra_env = {},
                           const std::vector<std::string>& unset_env = {});

// The command-interpreter line: argv for `/bin/sh -c <line>`.
std::vector<std::string> shell_command(const std::string& line);

}  // namespace th
