#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/child.hpp"
#include "core/json.hpp"
#include "ext/plugin.hpp"

namespace th::ext {

struct McpTool {
    std::string name, description;
    Json input_schema;
};

struct McpLimits {
    std::chrono::milliseconds start{45'000};       // the whole connect, handshake and listing included
    std::chrono::milliseconds initialize{60'000};
    std::chrono::milliseconds list_page{30'000};
    int max_pages = 20;
};

// The start limit of a connect passed: "<server>: start timed out" in the callers' words.
struct McpStartTimedOut : std::runtime_error {
    McpStartTimedOut() : std::runtime_error("start timed out") {}
};

// One running MCP server spoken to over its standard input and output, one JSON message a line.
// Destroying the client kills the server's process group and stops its readers.
class McpClient {
  public:
    ~McpClient();
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return child_->pid(); }

    // Sends a request and waits for its result (null when the response has none). Several requests
    // may be in flight at once. Throws error_msg with the texts of the client.
    Json request(const std::string& method, const Json& params, std::chrono::milliseconds limit);
    // Writes one message as one line; AppError Io on failure.
    void send(const Json& message);
    // The trimmed standard-error text cut to 1200 bytes.
    std::string stderr_tail() const;

  private:
    friend struct McpConnect;
    explicit McpClient(std::string name) : name_(std::move(name)) {}
    void start_threads();
    void read_loop();
    void stderr_loop();
    void writer_loop();
    void close_waiters();

    std::string name_;
    std::unique_ptr<ChildProcess> child_;
    std::mutex write_mu_;
    std::mutex waiters_mu_;
    std::map<uint64_t, std::promise<std::optional<Json>>> waiters_;
    bool reader_done_ = false;
    mutable std::mutex err_mu_;
    std::string err_text_;
    bool err_done_ = false;
    std::condition_variable err_cv_;
    std::atomic<uint64_t> next_id_{1};
    std::atomic<bool> stop_{false};
    // Replies to the server's own requests go out from a thread of their own, so the reader never
    // waits on a server that does not read its input.
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::string> replies_;
    std::thread reader_, err_reader_, writer_;
};

struct McpConnection {
    std::unique_ptr<McpClient> client;
    std::vector<McpTool> tools;
};

// Starts the server (program and args only, the entry's env added to the inherited one, in `cwd`),
// runs the handshake and lists its tools. Throws error_msg on failure and McpStartTimedOut when the
// start limit passes; no process is left behind either way.
McpConnection mcp_connect(const McpServerSpec& spec, const std::filesystem::path& cwd,
                          const McpLimits& limits = {});

}  // namespace th::ext
