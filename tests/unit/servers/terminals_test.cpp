// Interactive terminals over the test sshd: their events, sizes, writes and ends.
#include "servers/terminals.hpp"

#include <condition_variable>
#include <openssl/evp.h>

#include "core/text.hpp"
#include "remote_fixture.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as zero bytes, so the
// padding has to be taken off afterwards: "QQ==" gives n = 3 and pad = 2, which leaves the single
// byte "A". Empty input gives an empty string.
std::string unbase64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    size_t pad = s.size() >= 2 ? (s[s.size() - 1] == '=') + (s[s.size() - 2] == '=') : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Collects the terminal events of one state.
struct TermEvents {
    AppState& st;
    int sub;
    // Guards output and exits, which the subscriber fills while the test waits on cv.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> output;  // decoded, by terminal
    std::map<std::string, int> exits;
    explicit TermEvents(AppState& s) : st(s) {
        sub = st.events.subscribe([this](const std::string& name, const Json& p, const std::optional<std::string>&) {
            std::lock_guard lk(mu);
            // Each event is decoded by itself, since padding may end any of them, and then
            // appended, so a text split over two events is still found.
            if (name == "terminal-data") output[p["termId"]] += unbase64(p["data"]);
            // Counted, not just flagged, so that a second exit for the same terminal can be
            // noticed.
            if (name == "terminal-exit") exits[p["termId"]]++;
            cv.notify_all();
        });
    }
    // The callback captures this, so it has to be unsubscribed before the members go. Declare a
    // TermEvents after the object that owns the state, so that it is destroyed first.
    ~TermEvents() { st.events.unsubscribe(sub); }
    // Waits until the terminal's output holds `text`.
    bool wait_output(const std::string& id, const std::string& text, std::chrono::seconds limit = 60s) {
        std::unique_lock lk(mu);
        // Searches everything received so far, so output that came before the call counts too.
        // Gives false when the limit passes.
        return cv.wait_for(lk, limit, [&] { return output[id].find(text) != std::string::npos; });
    }
    bool wait_exits(const std::string& id, int n, std::chrono::seconds limit = 60s) {
        std::unique_lock lk(mu);
        // Met by n or more exits; a test that needs exactly n also asks exit_count.
        return cv.wait_for(lk, limit, [&] { return exits[id] >= n; });
    }
    int exit_count(const std::string& id) {
        std::lock_guard lk(mu);
        return exits[id];
    }
};

}  // namespace

TEST(Terminal, SizesOutputAndExit) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    TermEvents ev(f.st());
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    auto open = [&](int cols, int rows) {
        return f.ok("terminal_open", {{"serverId", id}, {"cols", cols}, {"rows", rows}}).get<std::string>();
    };
    auto write = [&](const std::string& t, const std::string& data) {
        return f.d.call("terminal_write", {{"termId", t}, {"data", data}});
    };
    // A size of 0 by 0 is accepted and raised to the smallest one, 20 columns by 5 rows; stty
    // prints the rows first, hence "5 20".
    std::string small = open(0, 0);
    EXPECT_EQ(small.size(), 36u);
    write(small, "stty size; echo marker-$((40+2))\n");
    EXPECT_TRUE(ev.wait_output(small, "5 20"));
    // The terminal echoes the typed line, which holds $((40+2)) and not 42, so a match proves that
    // the shell ran it.
    EXPECT_TRUE(ev.wait_output(small, "marker-42"));
    f.ok("terminal_resize", {{"termId", small}, {"cols", 19}, {"rows", 4}});
    // Only this second size is checked: the one before it, 19 by 4, lies just under the smallest
    // and must merely be accepted.
    f.ok("terminal_resize", {{"termId", small}, {"cols", 120}, {"rows", 33}});
    write(small, "stty size\n");
    EXPECT_TRUE(ev.wait_output(small, "33 120"));
    // The error stream arrives like the rest; bytes that are not UTF-8 arrive unchanged.
    write(small, "echo to-$((1))err >&2; printf '\\377\\376|\\n'\n");
    EXPECT_TRUE(ev.wait_output(small, "to-1err"));
    // The echoed command holds the octal escapes as text, so these raw bytes can only come from
    // printf.
    EXPECT_TRUE(ev.wait_output(small, "\xff\xfe|"));
    write(small, "printf '%s\\n' \"\u00e9t\u00e9\" | od -An -tx1\n");
    // Checks the input side: od shows the bytes the shell received, c3 a9 for the accented letter
    // and 74 for t.
    EXPECT_TRUE(ev.wait_output(small, "c3 a9 74 c3 a9"));

    std::string big = open(200, 60);
    write(big, "stty size\n");
    EXPECT_TRUE(ev.wait_output(big, "60 200"));
    EXPECT_EQ(f.count("SELECT count(*) FROM activity WHERE category='terminal' AND message='Terminal opened on test " +
                      env("THB_SSH_USER_NOSUDO") + "'"),
              2);

    // The shell ends: one exit, then the terminal is closed for writes and resizes; closing is quiet.
    write(small, "exit\n");
    EXPECT_TRUE(ev.wait_exits(small, 1));
    // wait_exits returns at the first exit, so this pause gives a wrong second one time to arrive.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ev.exit_count(small), 1);
    EXPECT_EQ(f.err("terminal_write", {{"termId", small}, {"data", "x"}}), "terminal closed");
    EXPECT_EQ(f.err("terminal_resize", {{"termId", small}, {"cols", 1}, {"rows", 1}}), "terminal closed");
    EXPECT_EQ(f.ok("terminal_close", {{"termId", small}}), nullptr);
    EXPECT_EQ(f.ok("terminal_close", {{"termId", "no-such"}}), nullptr);

    // Closing from here also ends with one exit.
    EXPECT_EQ(f.ok("terminal_close", {{"termId", big}}), nullptr);
    // A repeated close is quiet as well, whether or not the exit event has come yet.
    EXPECT_EQ(f.ok("terminal_close", {{"termId", big}}), nullptr);
    EXPECT_TRUE(ev.wait_exits(big, 1));
    EXPECT_EQ(f.err("terminal_write", {{"termId", big}, {"data", "x"}}), "terminal closed");
}

TEST(Terminal, ConcurrentWritesStayWholeAndDisconnectEndsAll) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    TermEvents ev(f.st());
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    RemoteDir dir;
    RemoteDir::give(dir.path.string(), env("THB_SSH_USER_NOSUDO"));
    auto open = [&] {
        return f.ok("terminal_open", {{"serverId", id}, {"cols", 80}, {"rows", 24}}).get<std::string>();
    };
    // The second terminal stays idle; it is there to show that a disconnect ends every terminal of
    // the server.
    std::string a = open(), b = open();
    std::string out = dir / "cat.out";
    // Raw mode, no echo: what is typed reaches cat unchanged. The marker (made by the shell, so the
    // echoed line does not hold it) says the mode is set; typed before that, a line would be cut.
    f.ok("terminal_write", {{"termId", a}, {"data", "stty raw -echo; echo raw-$((1+1)); cat > '" + out + "'; echo cat-done\n"}});
    ASSERT_TRUE(ev.wait_output(a, "raw-2"));
    // One letter for each write, so that any mixing shows in the file.
    std::string one(100 * 1024, 'A'), two(100 * 1024, 'B');
    std::thread t([&] { f.ok("terminal_write", {{"termId", a}, {"data", one}}); });
    f.ok("terminal_write", {{"termId", a}, {"data", two}});
    t.join();
    std::string got;
    // The predicate keeps its last read in got, so after a timeout the next line reports how much
    // did arrive.
    wait_until([&] { return (got = slurp(out)).size() >= 200 * 1024; }, 60s, 100ms);
    ASSERT_EQ(got.size(), 200u * 1024);
    // The two threads race, so either order is right; only a write broken up by the other is
    // wrong.
    EXPECT_TRUE(got == one + two || got == two + one) << "the two writes interleaved";

    f.ok("server_disconnect", {{"id", id}});
    EXPECT_TRUE(ev.wait_exits(a, 1));
    EXPECT_TRUE(ev.wait_exits(b, 1));
    EXPECT_EQ(f.err("terminal_write", {{"termId", b}, {"data", "x"}}), "terminal closed");
    // Ended terminals must also leave the server's list, not just refuse writes.
    EXPECT_EQ(f.sv->terminals().size(), 0u);
}
