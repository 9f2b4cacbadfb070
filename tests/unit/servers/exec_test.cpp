// Remote command execution against the test sshd, and the quoting helpers.
#include "servers/exec.hpp"

#include <atomic>
#include <random>
#include <thread>

#include "core/text.hpp"
#include "remote_fixture.hpp"
#include "ssh_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

TEST(SshExec, OutputsCodesAndLimits) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    auto s = f.connect(f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD")));
    auto r = servers::exec(s, "exit 3", 60s);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.to_json().dump(), R"({"stdout":"","stderr":"","code":3})");

    r = servers::exec(s, "echo out; echo err >&2; kill -9 $$", 60s);
    EXPECT_EQ(r.stdout_text, "out\n");
    EXPECT_EQ(r.stderr_text, "err\n");
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_EQ(r.to_json()["code"], nullptr);

    r = servers::exec(s, R"(printf 'a\377b\300'; printf '\376' >&2)", 60s);
    EXPECT_EQ(r.stdout_text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(r.stderr_text, "\xEF\xBF\xBD");

    // Nothing reaches standard input: a reader sees its end at once.
    EXPECT_EQ(servers::exec(s, "cat; echo done", 60s).stdout_text, "done\n");

    r = servers::exec(s, "head -c 20971520 /dev/zero | tr '\\0' x; exit 7", 60s);
    EXPECT_GE(r.stdout_text.size(), servers::kOutputLimit);
    EXPECT_LT(r.stdout_text.size(), servers::kOutputLimit + 256 * 1024);
    EXPECT_EQ(r.code, 7);

    EXPECT_EQ(error_of([&] { servers::exec(s, "echo partial; sleep 30", 2s); }), "SSH: command timed out after 2s");
    // The connection survives a command's time-out.
    EXPECT_EQ(servers::exec(s, "echo still", 60s).stdout_text, "still\n");
}

TEST(SshExec, LongCommandsDoNotHoldUpAShortOne) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    auto s = f.connect(f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD")));
    RemoteGate gate(env("THB_SSH_USER_NOSUDO"));
    std::atomic<int> finished{0};
    std::vector<std::thread> held;
    // All the connection's places but one.
    const int long_ones = servers::kChannelCeiling - 1;
    for (int i = 0; i < long_ones; ++i)
        held.emplace_back([&, i] {
            auto r = servers::exec(s, gate.command(i), 180s);
            EXPECT_EQ(r.stdout_text, "done\n");
            ++finished;
        });
    // Answered while all of them are running.
    EXPECT_TRUE(gate.started(long_ones));
    EXPECT_EQ(servers::exec(s, "echo quick", 60s).stdout_text, "quick\n");
    EXPECT_EQ(finished.load(), 0);
    gate.open();
    for (auto& t : held) t.join();
    EXPECT_EQ(finished.load(), long_ones);
}

TEST(SshExec, RootThroughEachKindOfSudo) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    const std::string pw = env("THB_SSH_PASSWORD");
    struct Case {
        std::string user;
        std::optional<std::string> sudo_secret;
        std::string auth, key;
        std::string want;  // stdout of `id -u` as root, or "fail"
    };
    std::vector<Case> cases = {
        {env("THB_SSH_USER_SUDO"), std::nullopt, "password", "", "0\n"},      // the login password feeds sudo
        {env("THB_SSH_USER_SUDO"), "wrong", "password", "", "fail"},           // the sudo secret wins
        {env("THB_SSH_USER_NOPASSWD"), std::nullopt, "password", "", "0\n"},
        {env("THB_SSH_USER_NOSUDO"), std::nullopt, "password", "", "fail"},
        {env("THB_SSH_USER_KEY"), std::nullopt, "key", env("THB_SSH_KEY_ED25519"), "0\n"},  // sudo -n
        {"root", std::nullopt, "key", env("THB_SSH_KEY_ED25519"), "0\n"},                 // no sudo at all
    };
    // Each case waits out sudo's delay after a wrong password: run them side by side.
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(f.add(c.user, c.auth == "password" ? std::optional(pw) : std::nullopt, true, c.auth, c.key,
                            /*use_sudo=*/true, std::nullopt, c.sudo_secret));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); ++i)
        runs.emplace_back([&, i] {
            const Case& c = cases[i];
            SCOPED_TRACE(c.user + " " + c.sudo_secret.value_or("-"));
            auto s = f.connect(ids[i]);
            auto r = servers::exec_as_root(s, "id -u", 20s);
            if (c.want == "fail") {
                EXPECT_NE(r.code, 0);
            } else {
                EXPECT_EQ(r.stdout_text, c.want);
                EXPECT_EQ(r.code, 0);
            }
            // The command never sees the password on its standard input.
            r = servers::exec_as_root(s, "cat; echo end", 20s);
            EXPECT_EQ(r.stdout_text.find(pw), std::string::npos);
            if (c.want != "fail") {
                EXPECT_EQ(r.stdout_text, "end\n");
            }
        });
    for (auto& t : runs) t.join();
}

TEST(SudoWrap, Forms) {
    Server s;
    s.username = "deploy";
    s.use_sudo = true;
    auto w = servers::sudo_wrap(s, std::nullopt, "id -u");
    EXPECT_EQ(w.command, "sudo -n sh -c 'id -u'");
    EXPECT_EQ(w.stdin_text, std::nullopt);
    w = servers::sudo_wrap(s, "pw", "id -u");
    EXPECT_EQ(w.command, "sudo -S -p '' sh -c 'exec </dev/null; id -u'");
    EXPECT_EQ(w.stdin_text, "pw\n");
    s.use_sudo = false;
    EXPECT_EQ(servers::sudo_wrap(s, "pw", "id -u").command, "id -u");
    s.use_sudo = true;
    s.username = "root";
    EXPECT_EQ(servers::sudo_wrap(s, "pw", "id -u").command, "id -u");
    EXPECT_EQ(servers::sudo_wrap(s, "pw", "id -u").stdin_text, std::nullopt);
}

TEST(ShellQuote, FixedCasesAndRandomBytesThroughSh) {
    EXPECT_EQ(servers::shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(servers::shell_quote("it's").size(), 9u);
    EXPECT_EQ(servers::shell_quote(""), "''");
    std::mt19937 rng(7);
    std::string script;
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) {
        std::string w;
        int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) w.push_back(static_cast<char>(1 + rng() % 255));
        words.push_back(w);
        script += "printf '%s\\0' " + servers::shell_quote(w) + "\n";
    }
    std::string out = run_with_timeout("/bin/sh", {"-c", script}, std::nullopt, std::chrono::seconds(10)).out;
    // The runner decodes output as UTF-8; compare after the same decoding.
    std::string want;
    for (auto& w : words) want += w + std::string(1, '\0');
    EXPECT_EQ(out, lossy_utf8(want));
}

TEST(ValidateArg, Table) {
    std::string allowed = "aZ09._-@:/+";
    for (std::string ok : {std::string("nginx.service"), allowed, std::string(256, 'a'), std::string("a-b")})
        EXPECT_NO_THROW(servers::validate_arg(ok, "unit")) << ok;
    for (std::string bad : {std::string(""), std::string("-rf"), std::string(257, 'a'), std::string("a b"),
                            std::string("a;b"), std::string("a'b"), std::string("caf\xC3\xA9"), std::string("a\nb")})
        EXPECT_EQ(error_of([&] { servers::validate_arg(bad, "unit"); }), "invalid unit: " + bad) << bad;
}
