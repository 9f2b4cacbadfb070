#pragma once
// A stand-in for a remote model provider: both wire formats (Anthropic Messages and OpenAI-compatible
// chat completions and model lists) on 127.0.0.1 with a free port, in the test's own process. Each
// answer is set up in advance for one method and path; every request is recorded, and one that
// nobody set up is answered 404 and listed in unexpected() for the test to fail on.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace th::test {

struct ProviderReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Non-empty: a streamed "text/event-stream" answer, one "data: <event>" block per element, each
    // sent as its own piece (the body is then not used).
    std::vector<std::string> sse_events;
    std::chrono::milliseconds event_delay{0};
    // Non-empty: a streamed "text/event-stream" answer written exactly as given, each element its own
    // piece (lines may be split anywhere, inside a UTF-8 character too). Takes the place of sse_events.
    std::vector<std::string> raw_chunks;
    // Before the piece at this position (of either kind of stream) the stream stalls until the
    // stand-in stops.
    std::size_t stall_before = static_cast<std::size_t>(-1);
    // Wait this long before the head goes out (ended early when the stand-in stops).
    std::chrono::milliseconds stall{0};
};

inline ProviderReply json_reply(const nlohmann::json& body, int status = 200) {
    ProviderReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}
inline ProviderReply text_reply(std::string body, int status, std::string type = "text/html") {
    ProviderReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json;  // the body parsed; null when empty or not JSON

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
    std::string header(const std::string& lower_name) const;
};

class StandInProvider {
  public:
    StandInProvider();
    ~StandInProvider();
    StandInProvider(const StandInProvider&) = delete;
    StandInProvider& operator=(const StandInProvider&) = delete;

    // http://127.0.0.1:<port>
    std::string base() const;
    // Queues the answer to the next request with this method and path.
    void expect(const std::string& method, const std::string& path, ProviderReply reply);
    std::vector<RecordedRequest> requests() const;
    // "<METHOD> <path>" of each request nobody set up.
    std::vector<std::string> unexpected() const;
    // Set-up answers that no request has taken.
    std::size_t pending() const;

  private:
    std::unique_ptr<httplib::Server> svr_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, std::deque<ProviderReply>> replies_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> unexpected_;
    std::atomic<bool> stopping_{false};
    std::mutex stop_mu_;
    std::condition_variable stopped_;
    // Waits `for_how_long` or until the stand-in stops, whichever comes first.
    void rest(std::chrono::milliseconds for_how_long);
    // Waits until the stand-in stops.
    void hold();
    void answer(const httplib::Request& req, httplib::Response& res);
};

}  // namespace th::test
