// The model provider of the end-to-end tests: the stand-in provider in a process of its own.
// It prints
//   ai stand-in http://127.0.0.1:<port>
// then reads one JSON object a line on standard input and answers each with one line:
//   {"method","path","status","json"|"body","type","sse":[...],"delayMs","stallMs","stallBefore"}
//     queues an answer → ok; "stallBefore": n holds the stream before its n-th event until the
//     stand-in stops
//   {"requests":true}  → the recorded requests as a JSON array of {method, path, body}
// It stops when its standard input closes.
#include <iostream>
#include <string>

#include "../ai_provider.hpp"

namespace {

using nlohmann::json;

th::test::ProviderReply reply_of(const json& j) {
    th::test::ProviderReply r;
    r.status = j.value("status", 200);
    if (j.contains("json")) r.body = j["json"].dump();
    else r.body = j.value("body", std::string());
    r.content_type = j.value("type", std::string("application/json"));
    if (j.contains("sse"))
        for (const auto& e : j["sse"]) r.sse_events.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    r.event_delay = std::chrono::milliseconds(j.value("delayMs", 0));
    r.stall = std::chrono::milliseconds(j.value("stallMs", 0));
    if (j.contains("stallBefore")) r.stall_before = j["stallBefore"].get<std::size_t>();
    return r;
}

}  // namespace

int main() {
    th::test::StandInProvider provider;
    std::cout << "ai stand-in " << provider.base() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            std::cout << "error: not a JSON object" << std::endl;
            continue;
        }
        if (j.value("requests", false)) {
            json out = json::array();
            for (const auto& r : provider.requests()) out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
            std::cout << out.dump() << std::endl;
            continue;
        }
        provider.expect(j.value("method", std::string("POST")), j.value("path", std::string()), reply_of(j));
        std::cout << "ok" << std::endl;
    }
    return 0;
}
