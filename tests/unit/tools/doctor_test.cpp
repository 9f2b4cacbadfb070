#include "tools/doctor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/proc.hpp"
#include "platform/ports.hpp"
#include "../core/core_fixtures.hpp"
#include "stand_in_path.hpp"
#include "../support/error_of.hpp"

using namespace th;
using th::test::error_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A /proc look-alike: two listening tables, three processes and a port range.
struct FakeProc : test::FixtureTree {
    // The range text is a parameter so that a test can feed another or a malformed one while the
    // sockets stay the same. The scan rates the default range as ok.
    explicit FakeProc(const std::string& port_range = "32768\t60999\n") {
        const std::string head =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        // A row gives the local address and port in hex, then the peer, then the state, where 0A
        // means listening. Port 0BB8 is 11 * 256 + 184 = 3000, and the inode, 1001 in that row, is
        // what ties the row to a process. Row 3 has state 01, an open connection, so its port 3306
        // must not be reported. The garbage line and the port ZZZZ check that a bad row is skipped
        // without losing the rest.
        add({{"net/tcp",
              head +
                  "   0: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1001 1 0 100 0 0 10 0\n"
                  "   1: 0100007F:157C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1002 1 0 100 0 0 10 0\n"
                  "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1003 1 0 100 0 0 10 0\n"
                  "   3: 0100007F:0CEA 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 1004 1 0 20 4 30 10 -1\n"
                  "garbage line\n"
                  "   4: 00000000:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1010 1\n"},
             {"net/tcp6",
              head +
                  "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1005 1 0 100 0 0 10 0\n"
                  "   1: 00000000000000000000000000000000:1538 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   106        0 1006 1 0 100 0 0 10 0\n"
                  "   2: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1007 1 0 100 0 0 10 0\n"},
             {"200/comm", "node\n"},
             {"4/comm", "System\n"},
             {"300/comm", "postgres\n"},
             {"300/fd/", ""},
             {"200/fd/", ""},
             {"4/fd/", ""},
             {"self/", ""},
             {"sys/net/ipv4/ip_local_port_range", port_range}});
        // Links in an fd folder name the socket a process holds as socket:[inode]. create_symlink
        // accepts such targets although no file has that name, but the fd folders must exist
        // first. The /dev/null link is a descriptor that is no socket and has to be passed over.
        link("200/fd/0", "/dev/null");
        // Inodes 1001 and 1005 are port 3000 over IPv4 and IPv6, both held by process 200, so they
        // must come out as one listener.
        link("200/fd/3", "socket:[1001]");
        link("200/fd/4", "socket:[1002]");
        link("200/fd/5", "socket:[1005]");
        link("4/fd/1", "socket:[1003]");
        // Inode 1004 is the open connection, so process 300 must be reported for 5432, through
        // inode 1006, and not for 3306.
        link("300/fd/7", "socket:[1004]");
        link("300/fd/8", "socket:[1006]");
        // Nobody visible owns 1007 (8080).
    }
    void link(const std::string& at, const std::string& target) { fs::create_symlink(target, path() / at); }
};

// An absent check gives JSON null, so a caller can test with is_null() that the scan left it out.
Json find(const Json& checks, const std::string& id) {
    for (const auto& c : checks)
        if (c["id"] == id) return c;
    return nullptr;
}

// A listening socket of this process on 127.0.0.1; port 0 picks a free one.
struct OwnListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    explicit OwnListener(uint16_t want = 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        // A failed bind or listen leaves port at 0, which can't be mistaken for a real one; the
        // destructor still closes fd.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        // len must hold the buffer size on entry. Asking the kernel is the only way to learn the
        // number when want was 0.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~OwnListener() { ::close(fd); }
};

// A port this process holds on every address of both families. Freeing a port stops whatever
// listens on it anywhere, so a test may only free a port nobody else can hold meanwhile: the
// wildcard binds fail while any other listener has the port, and keep the rest of the machine off it.
struct WholePortListener {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    explicit WholePortListener(uint16_t want) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(want);
        // Returning early keeps port at 0, the sign for the caller to try another one. Both
        // sockets are still closed later, because the constructor has ended normally and the
        // destructor will run.
        if (::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(v4, 4) != 0) return;
        if (v6 >= 0) {  // a machine without IPv6 has no listener there to meet
            // Without IPV6_V6ONLY the IPv6 wildcard socket could claim the IPv4 side as well and
            // clash with v4, which already listens on the same port.
            int one = 1;
            ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_addr = in6addr_any;
            b.sin6_port = htons(want);
            if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(v6, 4) != 0) return;
        }
        // Reached only when both families are held, or IPv4 alone where no IPv6 socket could be
        // made.
        port = want;
    }
    ~WholePortListener() {
        ::close(v4);
        if (v6 >= 0) ::close(v6);
    }
};

// Development ports above 1024, for listeners the tests start.
const std::vector<uint16_t> high_dev_ports = {3000, 3306, 4200, 5000, 5173, 5432, 6379, 8000,
                                              8080, 8443, 9000, 9200, 11434, 27017, 1433};

}  // namespace

TEST(ProcReaders, ListenersAndPortRanges) {
    FakeProc proc;
    // Six rows are listening on a readable port; the merge of 3000 and the ownerless 8080 take
    // away one each. The indexes below rely on the result being ordered by port, not by table or
    // process.
    auto ls = platform::tcp_listeners(proc.path());
    ASSERT_EQ(ls.size(), 4u);  // 3000 once for both families; 8080's owner is not visible
    EXPECT_EQ(ls[0].port, 80);
    EXPECT_EQ(ls[0].pid, 4u);
    EXPECT_EQ(ls[1].port, 3000);
    EXPECT_EQ(ls[1].process, "node");
    EXPECT_EQ(ls[2].port, 5432);
    EXPECT_EQ(ls[2].process, "postgres");
    EXPECT_EQ(ls[3].port, 5500);

    // The result pairs the first port with a count, not with the last port, and both ends belong
    // to the range: 60999 - 32768 + 1 = 28232 and 65535 - 1025 + 1 = 64511. A reversed pair, a
    // word, a negative number or an empty file gives no range at all.
    struct Case {
        std::string text;
        std::optional<std::pair<uint32_t, uint32_t>> range;
    };
    for (const auto& c : std::vector<Case>{{"32768\t60999\n", std::make_pair(32768u, 28232u)},
                                           {"1025 65535", std::make_pair(1025u, 64511u)},
                                           {"60999 32768\n", std::nullopt},
                                           {"abc 60999\n", std::nullopt},
                                           {"-1 60999\n", std::nullopt},
                                           {"", std::nullopt}}) {
        FakeProc p(c.text);
        EXPECT_EQ(platform::dynamic_port_range(p.path()), c.range) << c.text;
    }
}

TEST(Doctor, ScanOnAFakeSystem) {
    FakeProc proc;
    OwnListener open;
    uint16_t closed;
    {
        // Closing the listener at the end of this block leaves a port number that was free a
        // moment ago, so a connection to it should be refused.
        OwnListener gone;
        closed = gone.port;
    }
    tools::DoctorConfig cfg;
    cfg.proc = proc.path();
    // One host for each outcome: a port that answers, a port that refuses, and a name that can't
    // resolve because the .invalid domain is reserved for that.
    cfg.hosts = {{"127.0.0.1", open.port}, {"127.0.0.1", closed}, {"nowhere.invalid", 443}};
    Json checks = tools::resolver_scan(cfg);

    std::vector<std::string> ids;
    for (const auto& c : checks) ids.push_back(c["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"reserved_ports", "dynamic_range", "ports_in_use", "long_paths",
                                             "git_long_paths", "exec_policy", "network"}));
    EXPECT_EQ(checks[0].dump(),
              R"({"id":"reserved_ports","severity":"ok","kind":"reservedPorts","detail":"","data":{"ports":[],"ranges":0},"fix":null})");
    EXPECT_EQ(find(checks, "dynamic_range").dump(),
              R"({"id":"dynamic_range","severity":"ok","kind":"dynamicRange","detail":"start=32768 count=28232","data":{"num":28232,"start":32768},"fix":null})");
    Json ports = find(checks, "ports_in_use");
    EXPECT_EQ(ports["severity"], "info");
    // Of the four listeners, 5500 is no known development port and 80 belongs to process 4, so
    // only these two are listed.
    EXPECT_EQ(ports["detail"], "3000 (Node / React dev) ← node [PID 200]\n5432 (PostgreSQL) ← postgres [PID 300]");
    EXPECT_EQ(ports["data"]["ports"][0].dump(), R"({"name":"Node / React dev","pid":200,"port":3000,"process":"node"})");
    EXPECT_EQ(find(checks, "long_paths")["fix"], nullptr);
    EXPECT_EQ(find(checks, "git_long_paths")["severity"], "ok");
    Json net = find(checks, "network");
    EXPECT_EQ(net["severity"], "warn");
    // The text names just the hosts that failed, while the data also keeps the one that answered.
    EXPECT_EQ(net["detail"], "127.0.0.1: REFUSED\nnowhere.invalid: DNS");
    EXPECT_EQ(net["data"]["hosts"][0].dump(), R"({"host":"127.0.0.1","ok":true})");
    EXPECT_EQ(net["data"]["hosts"][1].dump(), R"({"error":"REFUSED","host":"127.0.0.1","ok":false})");

    // A range that starts at 1025 covers the development ports, so the scan warns and sets fix to
    // true instead of null.
    FakeProc low("1025 65535\n");
    cfg.proc = low.path();
    cfg.hosts = {};
    Json d = find(tools::resolver_scan(cfg), "dynamic_range");
    EXPECT_EQ(d["severity"], "warn");
    EXPECT_EQ(d["detail"], "start=1025 count=64511");
    EXPECT_EQ(d["fix"], true);

    // A range that can't be parsed removes the check from the result instead of giving it a
    // severity. With no hosts to try, network counts as ok.
    FakeProc unreadable("nonsense");
    cfg.proc = unreadable.path();
    Json without = tools::resolver_scan(cfg);
    EXPECT_TRUE(find(without, "dynamic_range").is_null());
    EXPECT_EQ(find(without, "network")["severity"], "ok");
}

TEST(Doctor, FixesThroughTheElevationPrompt) {
    test::StateFixture state;
    // The fake pkexec is first on PATH while this object lives, so it must be created before the
    // first fix is tried.
    test::StandInPath path{{{"pkexec", "pkexec"}}};
    const std::string log = (state.dir / "pkexec.log").string();
    ::setenv("FAKE_PKEXEC_LOG", log.c_str(), 1);
    auto& st = *state.st;
    // The lambda holds the database lock for one query only, so it isn't held while a fix writes
    // its own entry.
    auto activity = [&] {
        auto db = st.db.lock();
        return query_activity(*db, 50, std::nullopt);
    };

    // pkexec itself exits with 126 when the prompt is dismissed and 127 when authorization fails;
    // both are reported as a cancelled prompt.
    for (const char* code : {"126", "127"}) {
        ::setenv("FAKE_PKEXEC_EXIT", code, 1);
        EXPECT_EQ(error_of([&] { tools::resolver_fix(st, "dynamic_range"); }), "UAC_CANCELLED") << code;
    }
    ::setenv("FAKE_PKEXEC_EXIT", "1", 1);
    // Another nonzero code yields the command's own message as the error text, with its final line
    // feed kept.
    EXPECT_EQ(error_of([&] { tools::resolver_fix(st, "dynamic_range"); }),
              "sysctl: permission denied on key \"net.ipv4.ip_local_port_range\"\n");
    // None of the three failed tries may leave an entry that claims a fix.
    EXPECT_TRUE(activity().empty());

    ::setenv("FAKE_PKEXEC_EXIT", "0", 1);
    EXPECT_EQ(tools::resolver_fix(st, "dynamic_range"), "net.ipv4.ip_local_port_range = 32768 60999\n");
    std::ifstream in(log);
    std::string argv((std::istreambuf_iterator<char>(in)), {});
    const std::string one = "sysctl\n-w\nnet.ipv4.ip_local_port_range=32768 60999\n--\n";
    // The log grows with each run, one argument per line and -- at the end. The four copies are
    // the runs with exit codes 126, 127, 1 and 0, and the range stays a single argument despite
    // its space.
    EXPECT_EQ(argv, one + one + one + one);
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(activity()[0].message, "Resolver fix applied: dynamic_range");
    EXPECT_EQ(activity()[0].level, "info");

    // These ids are accepted although nothing has to change, and each still adds an activity
    // entry.
    for (const char* id : {"reserved_ports", "long_paths", "git_long_paths"})
        EXPECT_EQ(tools::resolver_fix(st, id), "nothing to fix");
    EXPECT_EQ(activity()[0].message, "Resolver fix applied: git_long_paths");
    // Two of these are real checks that have no fix, and the third shows that case matters. They
    // add no entry, so the count stays at 1 + 3 = 4.
    for (const char* id : {"ports_in_use", "network", "DYNAMIC_RANGE"})
        EXPECT_EQ(error_of([&] { tools::resolver_fix(st, id); }), "unknown fix");
    EXPECT_EQ(activity().size(), 4u);
}

TEST(Doctor, FreeingAPortStopsItsListenerButNeverTheApplication) {
    test::StateFixture state;
    auto& st = *state.st;
    // A number outside the known list is an error, so the command can't be pointed at an arbitrary
    // port. It leaves no activity entry either, as the log further down must hold exactly one.
    EXPECT_EQ(error_of([&] { tools::resolver_free_port(st, 5500); }), "not a known development port");

    // A listener of another process on the first development port that nobody holds on any address:
    // freeing it must not stop a listener of the machine's own that shares the port elsewhere.
    std::string ports;
    for (auto p : high_dev_ports) ports += std::to_string(p) + ",";
    // hold() returns the bound sockets, or None after closing them when a bind fails. The else
    // branch of the Python loop runs only without a break, so 0 is printed when no port could be
    // held. The flush matters because Python buffers output to a pipe; without it the read below
    // would wait out the 300 second sleep.
    StreamedProcess child = start_process(
        "python3",
        {"-c", "import socket,sys,time\n"
               "def hold(p):\n"
               "    held = []\n"
               "    try:\n"
               "        s = socket.socket(); held.append(s); s.bind(('0.0.0.0', p)); s.listen()\n"
               "        try: s6 = socket.socket(socket.AF_INET6)\n"
               "        except OSError: return held\n"
               "        held.append(s6)\n"
               "        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
               "        s6.bind(('::', p)); s6.listen(); return held\n"
               "    except OSError:\n"
               "        for s in held: s.close()\n"
               "for p in [" + ports + "]:\n"
               "    held = hold(p)\n"
               "    if held: break\n"
               "else: p = 0\n"
               "print(p, flush=True)\n"
               "time.sleep(300)\n"},
        std::nullopt);
    // Reading up to the line feed also waits until the child listens, since it prints the port
    // after binding. A child that ends without printing leaves the line empty, and stoi then
    // throws.
    std::string line;
    char c;
    while (::read(child.out_fd(), &c, 1) == 1 && c != '\n') line += c;
    const auto port = static_cast<uint16_t>(std::stoi(line));
    ASSERT_NE(port, 0) << "every development port is taken on this machine";

    // proc keeps its default here, so the scan must find the real child; clearing hosts leaves out
    // the connection attempts.
    tools::DoctorConfig cfg;
    cfg.hosts = {};
    Json seen = find(tools::resolver_scan(cfg), "ports_in_use")["data"]["ports"];
    bool found = false;
    for (const auto& p : seen)
        if (p["port"] == port && p["pid"] == child.pid()) found = !p["process"].get<std::string>().empty();
    EXPECT_TRUE(found) << seen.dump();

    std::string answer = tools::resolver_free_port(st, port);
    EXPECT_EQ(answer.rfind("Stopped ", 0), 0u) << answer;
    child.wait();
    EXPECT_FALSE(child.code().has_value());  // killed by a signal
    {
        auto db = st.db.lock();
        auto log = query_activity(*db, 5, std::nullopt);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].message, "Resolver stopped the program on port " + std::to_string(port));
        EXPECT_EQ(log[0].level, "warning");
    }

    // This process listening on a development port is left running.
    for (auto p : high_dev_ports) {
        // Ports that can't be held in full are skipped, and the first that can is the one tried.
        // That the test is still running after the call is part of the proof.
        WholePortListener own(p);
        if (!own.port) continue;
        answer = tools::resolver_free_port(st, own.port);
        EXPECT_NE(answer.find("not stopped"), std::string::npos) << answer;
        break;
    }
    // Only a system process (pid 4) listens on 80.
    FakeProc proc;
    cfg.proc = proc.path();
    // 80 is a known port, or this would throw as 5500 did, but process 4 doesn't count as an owner
    // to stop. The fake tree keeps the answer independent of what the machine runs.
    EXPECT_EQ(tools::resolver_free_port(st, 80, cfg), "port is free");
}
