// Remote logs: the command each query sends, what is refused before anything is sent, and the logs and
// log files of the test sshd's stand-ins read through sudo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "servers/logs.hpp"
#include "ssh_env.hpp"
#include "standin_env.hpp"

using namespace th;
using namespace std::chrono_literals;
using servers::LogQuery;
using test::env;
using test::error_of;

namespace {

LogQuery query(std::string source, std::string target, uint32_t lines, std::string filter = "",
               std::string since = "") {
    return {std::move(source), std::move(target), lines, std::move(filter), std::move(since)};
}

}  // namespace

TEST(LogCommand, GoldenTexts) {
    struct Case {
        LogQuery q;
        std::string want;
        bool as_root;
    };
    const Case cases[] = {
        {query("journal", "", 300), "journalctl -n 300 --no-pager -o short-iso 2>&1", true},
        {query("journal", "nginx.service", 0, "err", "2026-12-13 10:00:00"),
         "journalctl -u 'nginx.service' --since '2026-12-13 10:00:00' -n 10 --no-pager -o short-iso 2>&1"
         " | grep -i -E -e 'err'",
         true},
        {query("journal", "", 5, "", "3 hours ago"), "journalctl --since '3 hours ago' -n 10 --no-pager -o short-iso 2>&1",
         true},
        {query("journal", "ssh", 50000, "   "), "journalctl -u 'ssh' -n 20000 --no-pager -o short-iso 2>&1", true},
        {query("docker", "web", 300, "it's"),
         "docker logs --tail 300 --timestamps 'web' 2>&1 | grep -i -E -e 'it'\\''s'", true},
        {query("pm2", "api", 50000), "pm2 logs 'api' --lines 20000 --nostream --raw 2>&1", false},
        {query("pm2", "api", 10, "a|b"), "pm2 logs 'api' --lines 10 --nostream --raw 2>&1 | grep -i -E -e 'a|b'",
         false},
        {query("file", "/var/log/my app.log", 20), "tail -n 20 -- '/var/log/my app.log' 2>&1", true},
        {query("file", "-rf", 20), "tail -n 20 -- '-rf' 2>&1", true},
    };
    for (const auto& c : cases) {
        auto cmd = servers::log_command(c.q);
        EXPECT_EQ(cmd.line, c.want);
        EXPECT_EQ(cmd.as_root, c.as_root) << c.want;
    }
}

TEST(LogCommand, RefusedValues) {
    const std::string long_name(257, 'a');
    const std::pair<LogQuery, std::string> cases[] = {
        {query("JOURNAL", "", 10, "a\nb"), "invalid filter"},  // the filter is checked before the source
        {query("journal", "", 10, std::string("a\0b", 3)), "invalid filter"},
        {query("Journal", "", 10), "unknown log source"},
        {query("syslog", "", 10), "unknown log source"},
        {query("pm2", "", 10), "invalid pm2 app: "},
        {query("pm2", "my app", 10), "invalid pm2 app: my app"},
        {query("pm2", "a;id", 10), "invalid pm2 app: a;id"},
        {query("docker", "it's", 10), "invalid container: it's"},
        {query("docker", "-f", 10), "invalid container: -f"},
        {query("docker", "caf\xc3\xa9", 10), "invalid container: caf\xc3\xa9"},
        {query("docker", long_name, 10), "invalid container: " + long_name},
        {query("journal", "x;y", 10), "invalid unit: x;y"},
        {query("journal", "", 10, "", "now+1h"), "invalid since"},
        {query("journal", "", 10, "", "today'"), "invalid since"},
        {query("file", "", 10), "invalid path"},
        {query("file", "/var/log/a\nb", 10), "invalid path"},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(error_of([&] { servers::log_command(q); }), want);
    EXPECT_NO_THROW(servers::log_command(query("docker", std::string(256, 'a'), 10)));
}

TEST(LogFiles, CommandAndListing) {
    const std::string sys =
        "ls -1 /var/log/*.log /var/log/syslog /var/log/messages /var/log/nginx/*.log /var/log/apache2/*.log "
        "/var/log/httpd/*log /var/log/mysql/*.log 2>/dev/null";
    EXPECT_EQ(servers::log_files_command(""), sys);
    EXPECT_EQ(servers::log_files_command("  "), sys);
    EXPECT_EQ(servers::log_files_command("/srv/my app"),
              sys + "; find '/srv/my app' -maxdepth 5 -type f \\( -name '*.log' -o -path '*/storage/logs/*' \\) "
                    "-size -200M -not -path '*/node_modules/*' 2>/dev/null | head -n 200");
    EXPECT_EQ(error_of([] { servers::log_files_command("/srv/a\nb"); }), "invalid path");
    EXPECT_EQ(servers::parse_log_files(" /var/log/b.log\r\n\n/var/log/a.log\n/var/log/b.log\n  \n"),
              (std::vector<std::string>{"/var/log/a.log", "/var/log/b.log"}));
    EXPECT_TRUE(servers::parse_log_files("").empty());
}

TEST(LogQueryReading, MissingAndWrongFields) {
    auto reason = [](const char* text) {
        try {
            servers::read_log_query(Json::parse(text));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    EXPECT_EQ(reason(R"({"source":"journal","target":""})"), "missing field `lines`");
    EXPECT_EQ(reason(R"({"target":"","lines":5})"), "missing field `source`");
    EXPECT_EQ(reason(R"({"source":"journal","target":"","lines":-1})"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(reason(R"({"source":"journal","target":"","lines":4294967296})"),
              "invalid value: integer `4294967296`, expected u32");
    auto q = servers::read_log_query(Json::parse(R"({"source":"file","target":"/x","lines":7,"extra":1})"));
    EXPECT_EQ(q.lines, 7u);
    EXPECT_EQ(q.filter, "");
    EXPECT_EQ(q.since, "");
}

TEST(RemoteLogs, StandInsThroughSudoAndRefusedInputSendsNothing) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_SUDO");
    auto& [f, user, state, id] = t;
    std::string journal;
    for (int i = 1; i <= 30; ++i)
        journal += "2026-12-13T10:00:" + std::to_string(10 + i) + "+0000 web-1 " + (i % 2 ? "nginx" : "cron") +
                   "[812]: line " + std::to_string(i) + (i == 29 ? " It's an ERROR" : "") + "\n";
    state.write("journal/lines", journal);
    state.write("docker/logs", "2026-12-13T10:00:00.000000000Z started\n2026-12-13T10:00:01.000000000Z ready\n");

    std::string out = servers::remote_logs(f.st(), *f.sv, id,
                                           query("journal", "nginx.service", 3, "", "2026-12-13 10:00:00"))
                          .get<std::string>();
    std::string want;  // 3 lines asked for, 10 given: the last ten of the unit's program
    for (int i = 11; i <= 29; i += 2)
        want += "2026-12-13T10:00:" + std::to_string(10 + i) + "+0000 web-1 nginx[812]: line " + std::to_string(i) +
                (i == 29 ? " It's an ERROR" : "") + "\n";
    EXPECT_EQ(out, want);
    out = servers::remote_logs(f.st(), *f.sv, id, query("journal", "", 300, "it's AN error")).get<std::string>();
    EXPECT_EQ(out, "2026-12-13T10:00:39+0000 web-1 nginx[812]: line 29 It's an ERROR\n");
    out = servers::remote_logs(f.st(), *f.sv, id, query("docker", "web", 1)).get<std::string>();
    EXPECT_EQ(out, "2026-12-13T10:00:00.000000000Z started\n2026-12-13T10:00:01.000000000Z ready\n");

    auto calls = state.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) EXPECT_EQ(c.runner, "root");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-u", "nginx.service", "--since", "2026-12-13 10:00:00", "-n",
                                                       "10", "--no-pager", "-o", "short-iso"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-n", "300", "--no-pager", "-o", "short-iso"}));
    EXPECT_EQ(calls[2].program, "docker");
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"logs", "--tail", "10", "--timestamps", "web"}));

    // A file only root may read, with a blank in its name; a missing one is text, not an error.
    const auto file = state.dir() / "app log.txt";
    std::ofstream(file) << "one\ntwo\nthree\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(servers::remote_logs(f.st(), *f.sv, id, query("file", file.string(), 2)).get<std::string>(),
              "one\ntwo\nthree\n");
    out = servers::remote_logs(f.st(), *f.sv, id, query("file", (state.dir() / "none.log").string(), 2))
              .get<std::string>();
    EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;

    state.clear_calls();
    for (const auto& q : {query("docker", "web;id", 10), query("journal", "", 10, "x\ny"),
                          query("journal", "", 10, "", "'; id #")})
        EXPECT_NE(error_of([&] { servers::remote_logs(f.st(), *f.sv, id, q); }), "no error");
    EXPECT_TRUE(state.calls().empty());
}

TEST(RemoteLogFiles, AppFolderDepthStorageLogsAndNodeModules) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_NOPASSWD");
    auto& [f, user, state, id] = t;
    const auto app = state.dir() / "my app";
    for (const char* rel : {"z.log", "a/b/c/d/e.log", "a/b/c/d/e/f.log", "node_modules/pkg/x.log",
                            "storage/logs/laravel-2026.txt", "notes.txt", "a/deep.log"}) {
        std::filesystem::create_directories((app / rel).parent_path());
        std::ofstream(app / rel) << "x\n";
    }
    Json got = servers::remote_log_files(f.st(), *f.sv, id, app.string());
    std::vector<std::string> mine, system;
    for (const auto& p : got) (p.get<std::string>().rfind(app.string(), 0) == 0 ? mine : system).push_back(p);
    EXPECT_EQ(mine, (std::vector<std::string>{(app / "a/b/c/d/e.log").string(), (app / "a/deep.log").string(),
                                              (app / "storage/logs/laravel-2026.txt").string(),
                                              (app / "z.log").string()}));
    for (const auto& p : system) EXPECT_EQ(p.rfind("/var/log/", 0), 0u) << p;
    EXPECT_EQ(servers::remote_log_files(f.st(), *f.sv, id, "").size(), system.size());
    // The system folder named as the app folder: files both commands list come once.
    Json twice = servers::remote_log_files(f.st(), *f.sv, id, "/var/log");
    std::vector<std::string> v;
    for (const auto& p : twice) v.push_back(p);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    EXPECT_EQ(error_of([&] { servers::remote_log_files(f.st(), *f.sv, id, "/a\nb"); }), "invalid path");
}
