/*
 * Plays prepared HTTP answers on a loopback port and keeps a record of what was asked. The test
 * queues replies with expect; the server's threads run answer, which records the request and takes
 * the oldest reply queued for its method and path, so a reply must be queued before its request
 * arrives. mu_ guards the queues and records shared by both sides. stop_mu_, stopping_ and
 * stopped_ let the destructor wake answers that are stalling.
 */
#include "ai_provider.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace th::test {

// The lookup is exact and answer stores names in lower case, so "Content-Type" finds nothing; an
// absent header gives an empty string.
std::string RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

StandInProvider::StandInProvider() : svr_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    svr_->Get(".*", handler);
    svr_->Post(".*", handler);
    svr_->Put(".*", handler);
    svr_->Delete(".*", handler);
    svr_->Patch(".*", handler);
    // One request a connection: a pooled connection left open would hold the server's stop until its
    // keep-alive wait ran out.
    svr_->set_keep_alive_max_count(1);
    // Binding comes before the thread starts, so the port is known to base() and a failure can
    // throw with no thread left to join.
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the stand-in provider cannot bind");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The waiting answers must be released before the join, because the listening thread finishes only
// after its handlers do. Setting the flag under stop_mu_ keeps a waiter from missing the wake-up
// between its check and its sleep.
StandInProvider::~StandInProvider() {
    {
        std::lock_guard lk(stop_mu_);
        stopping_ = true;
    }
    stopped_.notify_all();
    svr_->stop();
    thread_.join();
}

// The predicate makes this return at once if stopping began earlier, and ignores spurious
// wake-ups.
void StandInProvider::rest(std::chrono::milliseconds for_how_long) {
    std::unique_lock lk(stop_mu_);
    stopped_.wait_for(lk, for_how_long, [this] { return stopping_.load(); });
}

void StandInProvider::hold() {
    std::unique_lock lk(stop_mu_);
    stopped_.wait(lk, [this] { return stopping_.load(); });
}

std::string StandInProvider::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void StandInProvider::expect(const std::string& method, const std::string& path, ProviderReply reply) {
    std::lock_guard lk(mu_);
    replies_[method + " " + path].push_back(std::move(reply));
}

// Returns a copy made under the lock, so the test can read it while requests keep arriving.
std::vector<RecordedRequest> StandInProvider::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<std::string> StandInProvider::unexpected() const {
    std::lock_guard lk(mu_);
    return unexpected_;
}

std::size_t StandInProvider::pending() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [k, q] : replies_) n += q.size();
    return n;
}

void StandInProvider::answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{req.method, req.path, {}, req.body, nullptr};
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        rec.headers.emplace(name, v);
    }
    rec.json = nlohmann::json::parse(req.body, nullptr, false);
    // Parsing without exceptions marks bad input as discarded; null replaces that mark.
    if (rec.json.is_discarded()) rec.json = nullptr;

    std::string key = req.method + " " + req.path;
    ProviderReply r;
    {
        std::lock_guard lk(mu_);
        // Recorded before the lookup, so requests() includes the unexpected ones too.
        requests_.push_back(rec);
        auto it = replies_.find(key);
        // A used-up queue counts like one never set up: after one expect, a second identical
        // request gets 404.
        if (it == replies_.end() || it->second.empty()) {
            unexpected_.push_back(key);
            res.status = 404;
            res.set_content("{\"error\":\"unexpected request\"}", "application/json");
            return;
        }
        r = std::move(it->second.front());
        it->second.pop_front();
    }
    // Waits after mu_ is released, so other requests and expect are not blocked meanwhile.
    if (r.stall.count() > 0) rest(r.stall);
    res.status = r.status;
    if (!r.raw_chunks.empty()) {
        // Shared ownership keeps the pieces alive, as the server calls the provider after this
        // function has returned.
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(r.raw_chunks));
        res.set_chunked_content_provider(
            "text/event-stream", [this, chunks, delay = r.event_delay, stall = r.stall_before,
                                  next = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
                // Each call sends one piece. With stall = 2, pieces 0 and 1 go out and the third
                // call holds; once woken, stopping_ is set and the stream ends. The default
                // position is the largest size_t, which next does not reach.
                if (next == stall) hold();
                if (next >= chunks->size() || stopping_) {
                    sink.done();
                    return true;
                }
                if (next > 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
                const std::string& piece = (*chunks)[next++];
                return sink.write(piece.data(), piece.size());
            });
        return;
    }
    if (r.sse_events.empty()) {
        res.set_content(r.body, r.content_type);
        return;
    }
    auto events = std::make_shared<std::vector<std::string>>(std::move(r.sse_events));
    auto delay = r.event_delay;
    res.set_chunked_content_provider("text/event-stream", [this, events, delay, stall = r.stall_before,
                                                           next = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
        if (next == stall) hold();
        if (next >= events->size() || stopping_) {
            sink.done();
            return true;
        }
        if (next > 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
        // The empty line ends an event in the event-stream format; without it a client would go on
        // collecting data lines.
        std::string block = "data: " + (*events)[next++] + "\n\n";
        return sink.write(block.data(), block.size());
    });
}

}  // namespace th::test
