// A channel whose reader falls behind, on the test sshd: the connection holds the server back instead
// of queueing without end, loses nothing, and keeps serving its other channels.
#include <algorithm>
#include <thread>

#include "servers/exec.hpp"
#include "ssh_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
using Kind = servers::ChannelMsg::Kind;

namespace {

// What `seq from to` prints.
std::string seq_text(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::to_string(i) + '\n';
    return s;
}

}  // namespace

TEST(SshChannel, AStalledReaderHoldsTheServerBackAndGetsEveryByteInOrder) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    auto s = f.connect(f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD")));
    struct Case {
        const char* what;
        std::string command;
        std::string out, err;
        int code;
    };
    // Each is some hundreds of the server's 32 KiB packets: far more than the queue holds.
    const Case cases[] = {
        {"output, then a status", "seq 1 1500000; exit 5", seq_text(1, 1500000), "", 5},
        {"both streams", "seq 1 700000 >&2; seq 700001 1500000; seq 1 20 >&2", seq_text(700001, 1500000),
         seq_text(1, 700000) + seq_text(1, 20), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ch = s->open_channel();
        ch->exec(c.command);
        ch->send_eof();

        // Nobody reads: the queue fills up to its cap and stays there.
        const auto until = servers::Clock::now() + 60s;
        while (ch->queued() < servers::kChannelQueueCap && servers::Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ch->queued(), servers::kChannelQueueCap);
        // Another channel of the same connection answers meanwhile.
        EXPECT_EQ(servers::exec(s, "echo other", 60s).stdout_text, "other\n");
        EXPECT_EQ(ch->queued(), servers::kChannelQueueCap);

        // The reader catches up slowly at first, then at full speed.
        std::string out, err;
        std::optional<int> code;
        size_t most = 0, reads = 0;
        bool data_done = false, data_after_end = false;
        for (;;) {
            if (reads++ < 300) std::this_thread::sleep_for(1ms);
            most = std::max(most, ch->queued());
            auto m = ch->recv(servers::Clock::now() + 30s);
            ASSERT_TRUE(m) << "the stream stopped";
            if (m->kind == Kind::Data || m->kind == Kind::ExtData) {
                data_after_end |= data_done;
                (m->kind == Kind::Data ? out : err) += m->bytes;
                continue;
            }
            // The exit status may come before the last of the output: the server sends it when the
            // command ends, while what the command wrote can still wait for the window to open. Only
            // the end of the stream says no more data will come.
            if (m->kind == Kind::Eof || m->kind == Kind::Closed) data_done = true;
            if (m->kind == Kind::ExitStatus) code = m->code;
            ASSERT_NE(m->kind, Kind::Failed) << m->bytes;
            if (m->kind == Kind::Closed) break;
        }
        EXPECT_LE(most, servers::kChannelQueueCap);
        EXPECT_GT(reads, servers::kChannelQueueCap * 2);
        EXPECT_FALSE(data_after_end) << "data came after the end of the output";
        EXPECT_EQ(out.size(), c.out.size());
        EXPECT_TRUE(out == c.out) << "the output differs";
        EXPECT_EQ(err.size(), c.err.size());
        EXPECT_TRUE(err == c.err) << "the error output differs";
        EXPECT_EQ(code, c.code);
    }
    // The connection is still in working order.
    EXPECT_EQ(servers::exec(s, "echo done", 60s).stdout_text, "done\n");
}
