/*
 * Runs MCP servers as child processes and checks how the client starts them, talks to them and
 * stops them. Most tests use a scripted Node server whose mode, passed in its environment, selects
 * one behaviour or failure; others start real fixture servers, which must be installed beforehand.
 * mcp_connect does the handshake and the tool listing, and returns the tools together with the
 * client that owns the process. Resetting that client ends the server, so a log is read only after
 * the reset. Failures are compared as exact texts, which makes the wording part of what is tested.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "ext_env.hpp"

namespace th::testing {
namespace {

using namespace std::chrono_literals;

// The log variable is set only when a path is given, so a server without one has nowhere to record
// what it receives.
ext::McpServerSpec scripted(const std::string& mode, const fs::path& log = {}) {
    ext::McpServerSpec s;
    s.name = "s1";
    s.command = "node";
    s.args = {scripted_mcp().string()};
    s.env = {{"MCP_MODE", mode}};
    if (!log.empty()) s.env["MCP_LOG"] = log.string();
    return s;
}

// Turns the outcome into one text. Running out of the overall start limit is a separate exception
// type, and its prefix keeps it apart from a request that timed out. A connection that succeeds is
// dropped at once, which stops its server.
std::string connect_error(const ext::McpServerSpec& spec, const fs::path& cwd, ext::McpLimits limits = {}) {
    try {
        ext::mcp_connect(spec, cwd, limits);
    } catch (const AppError& e) {
        return e.what();
    } catch (const ext::McpStartTimedOut& e) {
        return std::string("start limit: ") + e.what();
    }
    return "connected";
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// was not waited for still counts as existing, so a false result also shows that it was reaped.
bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(ExtMcp, HandshakeLinesIdsAndServerRequests) {
    ExtFixture f;
    fs::path log = f.base / "log";
    auto conn = ext::mcp_connect(scripted("server-requests", log), f.base);
    std::vector<std::string> names;
    for (auto& t : conn.tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"t0", "plain"}));
    EXPECT_EQ(conn.tools[1].input_schema, Json({{"properties", Json::object()}, {"type", "object"}}));
    // The next request continues the counter: initialize 1, tools/list 2, this one 3.
    EXPECT_THROW(conn.client->request("nothing/here", Json::object(), 300ms), AppError);
    // Read before the reset, as the client is gone afterwards.
    pid_t pid = conn.client->pid();
    conn.client.reset();
    EXPECT_FALSE(alive(pid));
    std::string logged = read_file(log);
    auto lines = split_lines(logged);
    ASSERT_GE(lines.size(), 6u);
    // Compared as full text, including the client version and the protocol date, so raising either
    // one means changing this line too.
    EXPECT_EQ(lines[0],
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{\"roots\":"
              "{\"listChanged\":true}},\"clientInfo\":{\"name\":\"TarnikHub\",\"version\":\"1.5.3\"},"
              "\"protocolVersion\":\"2025-06-18\"}}");
    std::string all = read_file(log);
    // The server's own requests are mixed in with the client's, so the replies are looked for
    // anywhere in the log. An id goes back with the type it came with: "r-text" as text, 7 as a
    // number.
    EXPECT_NE(all.find("{\"id\":\"r-text\",\"jsonrpc\":\"2.0\",\"result\":{\"roots\":[]}}"), std::string::npos);
    EXPECT_NE(all.find("{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}"), std::string::npos);
    // -32601 is the JSON-RPC code for an unknown method. The client answers such a request instead
    // of leaving the server waiting.
    EXPECT_NE(all.find("{\"error\":{\"code\":-32601,\"message\":\"method not supported\"},\"id\":8,\"jsonrpc\":\"2.0\"}"),
              std::string::npos);
    EXPECT_NE(all.find("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}"), std::string::npos);
    EXPECT_NE(all.find("{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}"), std::string::npos);
    EXPECT_NE(all.find("\"id\":3,"), std::string::npos);
}

TEST(ExtMcp, PageCapAndFailureTexts) {
    ExtFixture f;
    auto conn = ext::mcp_connect(scripted("endless"), f.base);
    // Twenty pages, each with one tool, the first with one more.
    EXPECT_EQ(conn.tools.size(), 21u);
    // Pages count from 0, so the twentieth and last one read brings t19; 20 tools and the extra
    // one make 21.
    EXPECT_EQ(conn.tools.back().name, "t19");
    conn.client.reset();

    EXPECT_EQ(connect_error(scripted("tool-error"), f.base), "MCP s1 error: listing broke");
    // An error member that is null is still reported as an error, not taken for a missing result.
    EXPECT_EQ(connect_error(scripted("null-error"), f.base), "MCP s1 error: null");
    // When the server exits, what it wrote to stderr is added to the message.
    EXPECT_EQ(connect_error(scripted("exit-in-init"), f.base),
              "MCP server 's1' exited. cannot start: config missing");
    ext::McpLimits quick;
    // Only the limit for a page of the listing is shortened; the start limit keeps its default, so
    // the page limit is the one that ends the wait.
    quick.list_page = 500ms;
    // Junk lines, a non-UTF-8 line, text and negative ids: skipped; the listing then times out.
    EXPECT_EQ(connect_error(scripted("junk"), f.base, quick), "MCP server 's1' timed out on tools/list");
    // The page limit of 500 ms still applies here, yet the start limit is the one reported: this
    // server never gets as far as the listing.
    quick.start = 800ms;
    EXPECT_EQ(connect_error(scripted("silent"), f.base, quick), "start limit: start timed out");
}

TEST(ExtMcp, StderrTailIsBounded) {
    ExtFixture f;
    std::string text = connect_error(scripted("stderr-exit"), f.base);
    const std::string head = "MCP server 's1' exited. ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
    std::string tail = text.substr(head.size());
    // The last 3000 bytes were kept, of which the first 1200 are shown with the cut noted.
    EXPECT_EQ(tail, std::string(1200, 'x') + "\n… [truncated 1799 bytes]");
}

TEST(ExtMcp, PluginTestWithRealServersAndMissingProgram) {
    ExtFixture f;
    // Stops the test at once with a hint, since without the servers each later check would fail
    // for an unrelated reason.
    ASSERT_TRUE(fs::exists(mcp_fixture_bin("mcp-server-everything")))
        << "run scripts/deps.sh: the MCP fixture servers are not installed";
    fs::path p = f.root / "plugins/demo";
    write_file(p / "plugin.json",
               "{\"name\":\"Demo\",\"tools\":[{\"name\":\"greet\",\"description\":\"says hi\",\"command\":\"echo\"}],"
               "\"mcpServers\":{\"everything\":{\"command\":\"" + mcp_fixture_bin("mcp-server-everything").string() +
                   "\",\"args\":[\"stdio\"]},\"files\":{\"command\":\"" + mcp_fixture_bin("mcp-server-filesystem").string() +
                   "\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}\"]},\"gone\":{\"command\":\"no-such-program-xyz\"}}}");
    // A server that cannot start does not fail the command: its error is listed and the tools of
    // the others are still returned.
    auto v = f.ok("ext_plugin_test", {{"id", "demo"}});
    ASSERT_EQ(v["errors"].size(), 1u) << v.dump();
    EXPECT_EQ(v["errors"][0], "gone: no-such-program-xyz: No such file or directory");
    ASSERT_GE(v["tools"].size(), 2u);
    // Tools declared by the plugin itself come before those of its servers.
    EXPECT_EQ(v["tools"][0], Json({{"description", "says hi"}, {"name", "greet"}, {"source", "command"}}));
    int everything = 0, files = 0;
    for (auto& t : v["tools"]) {
        everything += t["source"] == "MCP everything";
        files += t["source"] == "MCP files";
    }
    // An exact count, tied to the installed version of that fixture server; a different version
    // may need a new number.
    EXPECT_EQ(everything, 14) << v.dump();
    EXPECT_GT(files, 0);
    // No server outlives the test: nothing under the plugin folder still runs.
    for (auto& e : fs::directory_iterator("/proc")) {
        // Processes may end during the walk and others may not be readable. The error code makes
        // such entries skipped instead of throwing.
        std::error_code ec;
        auto cwd = fs::read_symlink(e.path() / "cwd", ec);
        if (!ec) {
            EXPECT_NE(cwd, p) << e.path();
        }
    }
    // ".." is refused as an id before any lookup, while "none" is a proper id that just does not
    // exist.
    EXPECT_EQ(f.err("ext_plugin_test", {{"id", ".."}}), "ACCESS_DENIED::invalid extension id");
    EXPECT_EQ(f.err("ext_plugin_test", {{"id", "none"}}), "plugin not found");
}

TEST(ExtMcp, EnvironmentReachesTheServer) {
    ExtFixture f;
    ext::McpServerSpec s;
    s.name = "everything";
    s.command = mcp_fixture_bin("mcp-server-everything").string();
    s.args = {"stdio"};
    s.env = {{"THB_PLUGIN_DIR", "/plugin/dir"}};
    auto conn = ext::mcp_connect(s, f.base);
    // The tool answers with the server's environment, so finding the value there shows that the
    // spec's env reached the process.
    Json r = conn.client->request("tools/call", {{"name", "get-env"}, {"arguments", Json::object()}}, 30s);
    EXPECT_NE(r.dump().find("/plugin/dir"), std::string::npos) << r.dump().substr(0, 300);
}

}  // namespace
}  // namespace th::testing
