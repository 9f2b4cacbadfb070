/*
 * Runs an MCP server as a child process and exchanges JSON-RPC messages with it. One thread reads
 * standard output and hands answers to waiting requests, one collects standard error for failure
 * texts, and one writes replies to the server's own requests. A request files a promise under its
 * id in waiters_, writes its line and waits; the reading thread fulfils it, or gives nullopt once
 * the output ends. Connecting has a fixed order: child, threads, initialize, the initialized
 * notification, then the paged tool list.
 */
#include "ext/mcp.hpp"

#include "core/error.hpp"
#include "core/product.hpp"
#include "core/text.hpp"

namespace th::ext {

namespace {

using Clock = std::chrono::steady_clock;

// The reply to a request the server sends to the client.
Json reply_to(const Json& msg) {
    // The caller must have checked that id and method are present, as read_loop does: operator[]
    // on a const Json cannot add a missing key.
    const Json& method = msg["method"];
    Json reply{{"id", msg["id"]}, {"jsonrpc", "2.0"}};
    if (method == "roots/list")
        reply["result"] = Json{{"roots", Json::array()}};
    else if (method == "ping")
        reply["result"] = Json::object();
    else
        reply["error"] = Json{{"code", -32601}, {"message", "method not supported"}};
    return reply;
}

// Compact, members in byte order of their keys.
std::string line_of(const Json& message) {
    // nlohmann::json keeps object keys in a sorted map, which gives the order. dump() escapes line
    // breaks inside strings, so the message stays on one line.
    nlohmann::json sorted = nlohmann::json::parse(message.dump());
    return sorted.dump() + "\n";
}

}  // namespace

// The server is killed first so that a write blocked on it can fail and the joins can finish. The
// threads use child_, so it is released after them. The joinable checks cover a child that failed
// to start.
McpClient::~McpClient() {
    stop_ = true;
    if (child_) child_->kill_group();
    {
        // Without this brief lock, stop_ could be set between the writer's test and its wait; the
        // notification would be lost and the join would hang.
        std::lock_guard lk(queue_mu_);
    }
    queue_cv_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (writer_.joinable()) writer_.join();
    close_waiters();
    child_.reset();
}

void McpClient::start_threads() {
    err_reader_ = std::thread([this] { stderr_loop(); });
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { writer_loop(); });
}

void McpClient::close_waiters() {
    std::map<uint64_t, std::promise<std::optional<Json>>> gone;
    {
        std::lock_guard lk(waiters_mu_);
        // Set under the lock that guards the map, so a request is either in the map and answered
        // below, or sees the flag and answers itself. A second call finds the map empty.
        reader_done_ = true;
        gone.swap(waiters_);
    }
    for (auto& [id, p] : gone) p.set_value(std::nullopt);
}

void McpClient::read_loop() {
    LineReader lines(child_->stdout_fd());
    std::string line;
    while (!stop_) {
        // The short deadline lets the loop notice stop_ even when the server is silent.
        auto st = lines.next(line, Clock::now() + std::chrono::milliseconds(200));
        if (st == LineReader::Status::Timeout) continue;
        if (st == LineReader::Status::End) break;
        // A line that is not JSON (text that is not UTF-8 included) is passed over; the stream is
        // read to its end so that waiters are answered and the server is never blocked.
        Json msg;
        try {
            msg = Json::parse(trim_unicode(line));
        } catch (...) {
            continue;
        }
        if (!msg.is_object() || !msg.contains("id")) continue;
        if (msg.contains("method")) {
            {
                std::lock_guard lk(queue_mu_);
                replies_.push_back(line_of(reply_to(msg)));
            }
            queue_cv_.notify_one();
            continue;
        }
        const Json& id = msg["id"];
        // request() counts its ids up from 1, so a string, fractional or negative id cannot belong
        // to a waiter.
        if (!id.is_number_unsigned() && !(id.is_number_integer() && id.get<int64_t>() >= 0)) continue;
        // The promise is moved out under the lock and fulfilled after its release. A repeated
        // answer, or one later than the time limit, finds no entry and is dropped.
        std::optional<std::promise<std::optional<Json>>> waiter;
        {
            std::lock_guard lk(waiters_mu_);
            auto it = waiters_.find(id.get<uint64_t>());
            if (it != waiters_.end()) {
                waiter = std::move(it->second);
                waiters_.erase(it);
            }
        }
        if (waiter) waiter->set_value(std::move(msg));
    }
    // The "exited" texts quote standard error: give its collector a moment to read what the server
    // wrote last.
    {
        std::unique_lock lk(err_mu_);
        err_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return err_done_ || stop_; });
    }
    close_waiters();
}

void McpClient::stderr_loop() {
    LineReader lines(child_->stderr_fd());
    std::string line;
    while (!stop_) {
        auto st = lines.next(line, Clock::now() + std::chrono::milliseconds(200));
        if (st == LineReader::Status::Timeout) continue;
        if (st == LineReader::Status::End) break;
        std::lock_guard lk(err_mu_);
        err_text_ += lossy_utf8(line) + "\n";
        // Cutting well below the threshold avoids a trim on each new line. At 4100 bytes cut is
        // 1100, then moves past UTF-8 continuation bytes so that the kept text does not begin
        // inside a character.
        if (err_text_.size() > 4000) {
            size_t cut = err_text_.size() - 3000;
            while (cut < err_text_.size() && (static_cast<unsigned char>(err_text_[cut]) & 0xC0) == 0x80) ++cut;
            err_text_.erase(0, cut);
        }
    }
    {
        std::lock_guard lk(err_mu_);
        err_done_ = true;
    }
    err_cv_.notify_all();
}

void McpClient::writer_loop() {
    for (;;) {
        std::string msg;
        {
            std::unique_lock lk(queue_mu_);
            queue_cv_.wait(lk, [&] { return stop_ || !replies_.empty(); });
            // Replies still queued at shutdown are dropped. The queue lock is released before the
            // write, so read_loop can keep adding replies meanwhile.
            if (stop_) return;
            msg = std::move(replies_.front());
            replies_.pop_front();
        }
        try {
            std::lock_guard lk(write_mu_);
            child_->write_all(msg);
        } catch (const AppError&) {
            // A reply that cannot be written is dropped; the server has gone.
        }
    }
}

std::string McpClient::stderr_tail() const {
    std::lock_guard lk(err_mu_);
    return truncate_output(trim_unicode(err_text_), 1200);
}

void McpClient::send(const Json& message) {
    std::string line = line_of(message);
    // Shared with writer_loop, so that a request and a queued reply cannot mix their bytes.
    std::lock_guard lk(write_mu_);
    child_->write_all(line);
}

Json McpClient::request(const std::string& method, const Json& params, std::chrono::milliseconds limit) {
    uint64_t id = next_id_++;
    std::future<std::optional<Json>> answer;
    {
        // The waiter is filed before the message goes out; otherwise a quick answer could find no
        // entry.
        std::lock_guard lk(waiters_mu_);
        std::promise<std::optional<Json>> p;
        answer = p.get_future();
        if (reader_done_)
            p.set_value(std::nullopt);
        else
            waiters_.emplace(id, std::move(p));
    }
    auto drop = [&] {
        std::lock_guard lk(waiters_mu_);
        waiters_.erase(id);
    };
    try {
        send(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    } catch (const AppError& e) {
        drop();
        throw error_msg("MCP " + name_ + ": cannot write (" + fmt_app_error(e) + "). " + stderr_tail());
    }
    if (answer.wait_for(limit) != std::future_status::ready) {
        drop();
        // McpConnect::run compares against this exact wording to recognise a timeout, so change
        // both together.
        throw error_msg("MCP server '" + name_ + "' timed out on " + method);
    }
    auto msg = answer.get();
    if (!msg) throw error_msg("MCP server '" + name_ + "' exited. " + stderr_tail());
    if (!msg->is_object()) return nullptr;
    if (msg->contains("error")) {
        const Json& err = (*msg)["error"];
        std::string text = err.is_object() && err.contains("message") && err["message"].is_string()
                               ? err["message"].get<std::string>()
                               : err.dump();
        throw error_msg("MCP " + name_ + " error: " + text);
    }
    return msg->contains("result") ? (*msg)["result"] : Json();
}

// A friend of McpClient, which lets it use the private constructor, set child_ and start the
// threads. If a step throws, the local pointer destroys the client and with it the server.
struct McpConnect {
    static McpConnection run(const McpServerSpec& spec, const std::filesystem::path& cwd, const McpLimits& limits) {
        const auto deadline = Clock::now() + limits.start;
        ChildSpec cs = program_command(spec.command, spec.args);
        cs.cwd = cwd;
        cs.extra_env = spec.env;
        std::unique_ptr<McpClient> c(new McpClient(spec.name));
        c->child_ = ChildProcess::start(cs);
        c->start_threads();
        // Each step waits no longer than what is left of the start limit.
        auto step = [&](const std::string& method, const Json& params, std::chrono::milliseconds own) {
            // With the default limits, if initialize takes 20 s of the 45 s, 25 s are left. That
            // is less than the 30 s of a list page, so the request waits 25 s and its timeout is
            // reported as McpStartTimedOut.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) throw McpStartTimedOut();
            if (left < own) {
                try {
                    return c->request(method, params, left);
                } catch (const AppError& e) {
                    // Waiting ran into the start limit rather than the request's own one.
                    if (e.detail() == "MCP server '" + spec.name + "' timed out on " + method) throw McpStartTimedOut();
                    throw;
                }
            }
            return c->request(method, params, own);
        };
        step("initialize",
             Json{{"capabilities", {{"roots", {{"listChanged", true}}}}},
                  {"clientInfo", {{"name", std::string(product::kName)}, {"version", std::string(product::kVersion)}}},
                  {"protocolVersion", "2025-06-18"}},
             limits.initialize);
        try {
            c->send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}});
        } catch (const AppError& e) {
            throw error_msg("MCP " + spec.name + ": cannot write (" + fmt_app_error(e) + "). " + c->stderr_tail());
        }
        McpConnection out;
        Json params = Json::object();
        // The page cap ends the listing even if the server keeps sending cursors; tools gathered
        // up to then are kept.
        for (int page = 0; page < limits.max_pages; ++page) {
            Json r = step("tools/list", params, limits.list_page);
            if (r.is_object() && r.contains("tools") && r["tools"].is_array()) {
                for (const auto& t : r["tools"]) {
                    if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
                    McpTool tool;
                    tool.name = t["name"].get<std::string>();
                    if (t.contains("description") && t["description"].is_string())
                        tool.description = t["description"].get<std::string>();
                    tool.input_schema = t.contains("inputSchema") && t["inputSchema"].is_object()
                                            ? t["inputSchema"]
                                            : Json{{"properties", Json::object()}, {"type", "object"}};
                    out.tools.push_back(std::move(tool));
                }
            }
            if (!(r.is_object() && r.contains("nextCursor") && r["nextCursor"].is_string())) break;
            params = Json{{"cursor", r["nextCursor"]}};
        }
        // The threads hold the client's address, which stays the same when the pointer moves. The
        // step lambda refers to c and must not be called after this.
        out.client = std::move(c);
        return out;
    }
};

McpConnection mcp_connect(const McpServerSpec& spec, const std::filesystem::path& cwd, const McpLimits& limits) {
    return McpConnect::run(spec, cwd, limits);
}

}  // namespace th::ext
