// Remote command execution against the test sshd, and the quoting helpers.
#include "servers/exec.hpp"

#include <atomic>
#include <random>
#include <thread>

#include "../support/login_shells.hpp"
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

// Whatever the account's login shell, and whatever its start-up files print, a command means what it
// means to sh and answers with its own output only, as the login user and as root.
TEST(SshExec, AnyLoginShellRunsTheCommandAsShDoes) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the test's accounts need root";
    SshFixture f;
    const std::string pw = env("THB_SSH_PASSWORD");
    struct Case {
        std::string script, out, err;
        int code;
    };
    const std::vector<Case> cases = {
        // What fish reads as escapes inside quotes, what csh expands or ends a word at.
        {R"(printf '%s|' "it's" 'a "b"' '$HOME' '!x' 'a\b' "tab	end"; echo)",
         "it's|a \"b\"|$HOME|!x|a\\b|tab\tend|\n", "", 0},
        // Lines of one script, and here-documents to its very end.
        {"x=1\ncat <<EOF\nline $x\nEOF\ncat <<'EOF'\n$x `y`\nEOF", "line 1\n$x `y`\n", "", 0},
        {"echo oops >&2; exit 4", "", "oops\n", 4},
        {"set -- a 'b c'; printf %s \"$# $2\"", "2 b c", "", 0},
        {"printf 'caf\\303\\251\\n'", "caf\xC3\xA9\n", "", 0},
    };
    for (const LoginShell& shell : login_shells()) {
        for (const bool printing : {false, true}) {
            LocalUser u(nullptr, pw, shell.path);
            if (printing && !print_at_start(u, shell)) continue;
            SCOPED_TRACE(shell.name + (printing ? " with start-up files that print" : ""));
            auto s = f.connect(f.add(u.name, pw, true, "password", "", /*use_sudo=*/true));
            for (const Case& c : cases) {
                SCOPED_TRACE(c.script);
                auto r = servers::exec(s, c.script, 60s);
                EXPECT_EQ(r.stdout_text, c.out);
                EXPECT_EQ(r.stderr_text, c.err);
                EXPECT_EQ(r.code, c.code);
            }
            EXPECT_EQ(servers::run_command(s, "cat; echo .", std::string("in\n"), 60s).stdout_text, "in\n.\n");
            auto root = servers::exec_as_root(s, "id -u; echo \"$0\" >&2", 60s);
            EXPECT_EQ(root.stdout_text, "0\n");
            EXPECT_EQ(root.stderr_text, "sh\n");
            f.sv->disconnect_server(f.ids.back());
        }
    }
}

// An account that may not run commands (a nologin shell; sshd's ForceCommand internal-sftp) is named as
// such, not taken for a command that printed nothing; it still connects, for its files.
TEST(SshExec, AnAccountThatRunsNoCommandsIsToldSo) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the test's accounts need root";
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser nologin(nullptr, pw, "/usr/sbin/nologin"), sftp_only(nullptr, pw, "/bin/bash");
    OwnSshd sshd(64, "Match User " + sftp_only.name + "\n  ForceCommand internal-sftp\n");
    SshCommands c;
    const std::string a = c.add(nologin.name, pw), b = c.add(sftp_only.name, pw);
    sshd.serve(c, b);
    for (const auto& [id, said] : {std::pair{a, std::string("::This account is currently not available.")},
                                   std::pair{b, std::string("::This service allows sftp connections only.")}}) {
        auto s = c.connect(id);
        EXPECT_EQ(error_of([&] { servers::exec(s, "echo hi", 60s); }), "SSH: NO_REMOTE_COMMANDS" + said);
        EXPECT_TRUE(c.ok("server_connect", {{"id", id}}).is_object());
        Json listed = c.ok("remote_list", {{"id", id}, {"path", "/"}});
        EXPECT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
    }
}

// What the login shell prints before the mark is dropped, whatever pieces it comes in; told as the
// server's words, each stream whole, when the mark never comes.
TEST(OwnOutput, DropsWhatComesBeforeTheMarkAndTellsItWhole) {
    const std::string mark = servers::new_output_mark();
    servers::OwnOutput own(mark);
    EXPECT_EQ(own.take(0, "Welcome " + mark.substr(0, 5)), "");
    EXPECT_EQ(own.take(1, "You have mail.\n" + mark), "");
    // The last "t" may begin the end mark: it waits for what follows.
    EXPECT_EQ(own.take(0, mark.substr(5) + "the output"), "the outpu");
    EXPECT_EQ(own.take(0, " goes on"), "t goes on");
    EXPECT_TRUE(own.began());

    servers::OwnOutput refused(mark);
    EXPECT_EQ(refused.take(0, "This account is "), "");
    EXPECT_EQ(refused.take(1, "Could not chdir to home directory /home/x: "), "");
    EXPECT_EQ(refused.take(0, "currently not available.\n"), "");
    EXPECT_EQ(refused.take(1, "No such file or directory\n"), "");
    EXPECT_FALSE(refused.began());
    EXPECT_EQ(refused.said(),
              "This account is currently not available. Could not chdir to home directory /home/x: No such file or directory");
}

// The end mark ends each stream: standard output's carries the sh's status, and what a login shell
// adds after it (elvish's exception text) is dropped. A stream cut before it keeps what was held back;
// a `base64` that gave no script is told apart from a shell that never ran the sh.
TEST(OwnOutput, EndsAtTheEndMarkWithTheShsStatus) {
    const std::string mark = servers::new_output_mark();
    servers::OwnOutput own(mark);
    EXPECT_EQ(own.take(0, "banner" + mark + "out" + mark.substr(0, 10)), "out");
    EXPECT_EQ(own.take(1, mark + "err\n" + mark + ":Exception: /bin/sh exited with 3"), "err\n");
    EXPECT_EQ(own.take(0, mark.substr(10) + ":"), "");
    EXPECT_EQ(own.status(), std::nullopt);
    EXPECT_EQ(own.take(0, "3"), "");
    EXPECT_EQ(own.take(1, " more"), "");
    EXPECT_EQ(own.status(), 3);
    EXPECT_EQ(own.rest(0), "");

    servers::OwnOutput cut(mark);
    EXPECT_EQ(cut.take(0, mark + "partial th"), "partial ");
    EXPECT_EQ(cut.rest(0), "th");
    EXPECT_EQ(cut.status(), std::nullopt);

    servers::OwnOutput undecoded(mark);
    EXPECT_EQ(undecoded.take(0, "Welcome. thb-" + mark.substr(3)), "");
    EXPECT_EQ(undecoded.take(1, "/bin/sh: 1: base64: not found\n"), "");
    EXPECT_TRUE(undecoded.undecoded());
    EXPECT_FALSE(undecoded.began());
    EXPECT_EQ(undecoded.said(), "/bin/sh: 1: base64: not found");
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
