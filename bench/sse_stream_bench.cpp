// One streamed model answer of many text pieces, read by the agent loop into a counting event sink,
// against curl reading the same stream to /dev/null. Both read from the stand-in provider in this
// process. Prints both times and the ratio loop/curl.
//   sse_stream_bench [deltas]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/agent_loop.hpp"
#include "ai/services.hpp"
#include "app/runtime.hpp"
#include "core/db.hpp"
#include "core/ids.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"
#include "../tests/stand-ins/ai_provider.hpp"

using namespace th;
using Clock = std::chrono::steady_clock;

namespace {

// Each text piece is one chunk holding one whole event, closed by its blank line, with the end
// mark in a chunk of its own. The number wraps at 1000, so a piece is between 5 bytes ("tok0 ")
// and 7 bytes ("tok999 ") however long the stream gets.
test::ProviderReply script(std::size_t deltas) {
    test::ProviderReply r;
    r.raw_chunks.reserve(deltas + 1);
    for (std::size_t i = 0; i < deltas; ++i)
        r.raw_chunks.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"tok" + std::to_string(i % 1000) + " \"}}]}\n\n");
    r.raw_chunks.push_back("data: [DONE]\n\n");
    return r;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t deltas = argc > 1 ? std::stoul(argv[1]) : 100'000;
    // mkdtemp writes the unique suffix over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/thb-bench-sse-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    auto conn = open_database(dir / "tarnikhub.sqlite");
    migrate(*conn, app::migration_steps());
    // The state takes over the connection here, so the migrations have to run before this line;
    // conn is empty after it.
    auto st = std::make_shared<AppState>(std::move(conn), dir, false);
    ai::Assistant assistant{{}, platform::CredentialStore(std::chrono::seconds(10)), {}, {}};

    test::StandInProvider provider;
    // The stream is read twice, first by the loop and then by curl, so the same script is queued
    // once for each.
    provider.expect("POST", "/v1/chat/completions", script(deltas));
    provider.expect("POST", "/v1/chat/completions", script(deltas));

    std::size_t events = 0;
    // The subscription has to stand before the loop starts, or the first pieces would go
    // uncounted.
    st->events.subscribe([&events](const std::string&, const Json&, const std::optional<std::string>&) { ++events; });
    ai::ChatSession conv;
    conv.id = new_uuid();
    ai::TurnContext ctx{*st, assistant, conv, {}, std::nullopt, std::make_shared<std::atomic<bool>>(false)};
    ai::AiProvider p;
    p.id = new_uuid();
    p.kind = "openai";
    p.base_url = provider.base() + "/v1";
    p.model = "bench";
    std::vector<ai::AgentMessage> history{ai::AgentMessage::user("go")};
    std::string reply;
    ext::ExtContext ext;
    Json steps = Json::array();

    auto t0 = Clock::now();
    try {
        // The script holds no tool calls, so the loop ends after one model call and the time
        // covers one stream.
        ai::run_agent_loop(ctx, p, "", history, {}, reply, ext, steps);
    } catch (const AppError& e) {
        std::fprintf(stderr, "loop failed: %s\n", e.display().c_str());
        return 1;
    }
    double loop_ms = ms_since(t0);

    // The curl time includes starting a shell and the curl process; -N turns off curl's output
    // buffering.
    std::string cmd = "curl -sS -N -o /dev/null -X POST -H 'content-type: application/json' --data '{}' '" +
                      provider.base() + "/v1/chat/completions'";
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    double curl_ms = ms_since(t0);
    std::filesystem::remove_all(dir);

    std::printf("%-8s %-8s %-9s %-9s %s\n", "deltas", "events", "loop_ms", "curl_ms", "ratio");
    std::printf("%-8zu %-8zu %-9.0f %-9.0f %.2f\n", deltas, events, loop_ms, curl_ms, loop_ms / (curl_ms > 0 ? curl_ms : 1));
    // No scripted piece is empty, so each should give exactly one event. With 100000 deltas, 99999
    // events make the run fail even if the times look good.
    return events == deltas ? 0 : 1;
}
