#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace th {
struct AppState;
}

namespace th::tools {

struct JobLimits {
    // After a cancel, how long the output still left in the pipes is read before they are closed
    // (a process that left the group may hold them open for ever); the end still comes within 2 s.
    std::chrono::milliseconds drain_after_cancel{1500};
    // How often a program whose pipes have closed is checked for having ended.
    std::chrono::milliseconds exit_poll{20};
    // A line longer than this is passed on in pieces of this size.
    std::size_t max_line = 1 << 20;
};

// The background jobs of the application: command lines run by /bin/sh, their output streamed as
// "job-output" events and their end as "job-exit". Owns one entry per running job (its cancel signal)
// and one thread per job. stop_all (also run when it is destroyed) kills every job still running and
// waits for their ends, which still log and emit: call it while the state lives.
class Jobs {
  public:
    explicit Jobs(JobLimits limits = {});
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Starts a job and answers its id once the process runs. Errors: those of the project path,
    // "no home dir", "empty command", "cannot start: <os text>".
    std::string run(AppState& st, const std::string& command, const std::optional<std::string>& project_id,
                    const std::optional<std::string>& label, const std::optional<std::string>& subdir);
    // True when the job was running (its entry is removed and its cancel sent); does not wait.
    bool cancel(const std::string& job_id);
    // The number of running jobs (entries not yet removed by their end or a cancel).
    std::size_t running() const;
    void stop_all();

  private:
    struct Signal;
    struct Run;
    void supervise(AppState& st, Run& run);
    void reap_finished();

    const JobLimits limits_;
    mutable std::mutex mu_;  // guards entries_
    std::unordered_map<std::string, std::shared_ptr<Signal>> entries_;
    std::mutex threads_mu_;  // guards threads_ and finished_
    std::unordered_map<std::string, std::thread> threads_;
    std::vector<std::string> finished_;
};

}  // namespace th::tools
