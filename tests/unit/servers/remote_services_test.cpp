// Remote services: the action table, the parsing of what systemctl, docker and pm2 print, and the
// listings and actions against the test sshd's stand-ins and a real pm2.
#include <gtest/gtest.h>

#include <map>

#include "core/activity.hpp"
#include "core/text.hpp"
#include "servers/logs.hpp"
#include "servers/remote_services.hpp"
#include "ssh_env.hpp"
#include "standin_env.hpp"

using namespace th;
using namespace std::chrono_literals;
using test::env;
using test::error_of;
using test::service_rows;

TEST(ServiceCommand, EveryCellOfTheActionTable) {
    // An action has to be listed here to be tried at all: a cell in the table below whose action
    // is missing from this list would go unchecked.
    const char* actions[] = {"start", "stop",  "restart", "reload", "enable", "disable",
                             "pause", "unpause", "remove", "delete", "status"};
    // kind -> action -> command; a missing cell is refused.
    std::map<std::string, std::map<std::string, std::string>> want = {
        {"systemd",
         {{"start", "systemctl start 'web' 2>&1"},
          {"stop", "systemctl stop 'web' 2>&1"},
          {"restart", "systemctl restart 'web' 2>&1"},
          {"reload", "systemctl reload 'web' 2>&1"},
          {"enable", "systemctl enable 'web' 2>&1"},
          {"disable", "systemctl disable 'web' 2>&1"},
          {"status", "systemctl status --no-pager -l 'web' 2>&1"}}},
        {"docker",
         {{"start", "docker start 'web' 2>&1"},
          {"stop", "docker stop 'web' 2>&1"},
          {"restart", "docker restart 'web' 2>&1"},
          {"pause", "docker pause 'web' 2>&1"},
          {"unpause", "docker unpause 'web' 2>&1"},
          {"remove", "docker rm -f 'web' 2>&1"},
          {"status", "docker inspect --format '{{json .State}}' 'web' 2>&1"}}},
        {"pm2",
         {{"start", "pm2 start 'web' 2>&1"},
          {"stop", "pm2 stop 'web' 2>&1"},
          {"restart", "pm2 restart 'web' 2>&1"},
          {"reload", "pm2 reload 'web' 2>&1"},
          {"delete", "pm2 delete 'web' 2>&1"},
          {"status", "pm2 describe 'web' 2>&1"}}},
        {"custom", {}},
        {"Systemd", {}},
    };
    // Five kinds times eleven actions make 55 cells: 20 hold a command and 35 must be refused.
    // "custom" and "Systemd" have no cells, so the latter also shows that the kind is matched with
    // its case.
    for (const auto& [kind, cells] : want)
        for (const char* action : actions) {
            auto it = cells.find(action);
            if (it == cells.end()) {
                EXPECT_EQ(error_of([&] { servers::service_command(kind, action, "web"); }),
                          "unsupported action " + kind + "/" + action);
            } else {
                auto c = servers::service_command(kind, action, "web");
                EXPECT_EQ(c.line, it->second);
                // systemd and docker commands ask for root, even for "status". pm2 must stay with
                // the login user, since each user has a pm2 daemon of their own.
                EXPECT_EQ(c.as_root, kind != "pm2") << c.line;
            }
        }
    // Actions are matched with their case too, and the refusal repeats the text as it was given.
    EXPECT_EQ(error_of([] { servers::service_command("systemd", "Start", "web"); }), "unsupported action systemd/Start");
    // The name is checked before the kind and the action.
    for (const std::string& bad : std::vector<std::string>{"", "a b", "a;b", "it's", "-x", "caf\xc3\xa9", std::string(257, 'a')})
        EXPECT_EQ(error_of([&] { servers::service_command("nokind", "noaction", bad); }), "invalid service name: " + bad);
}

// A row comes from the unit listing: the first four fields are name, load, active and sub, and the
// remaining words become the description. The unit-file listing merely supplies "enabled", looked
// up by name.
TEST(ServiceParsing, UnitsJoinedWithTheirUnitFiles) {
    // The cron line mixes runs of spaces, a tab and a no-break space, which all become single
    // spaces. Four fields are enough for a row with an empty description; the three of
    // short.service are not, and that line is dropped like the blank one. The carriage return must
    // not end up in the last description.
    const std::string units =
        "ssh.service loaded active running OpenBSD Secure Shell server\n"
        "cron.service  loaded   active   running   Regular   background\tprogram\xc2\xa0processing daemon\n"
        "four.service loaded inactive dead\n"
        "short.service loaded active\n"
        "\n"
        "gone.service not-found inactive dead gone.service\r\n";
    // ssh.service appears twice and the first state wins. four.service has no state column and
    // gone.service is absent, and both come out as an empty string.
    const std::string files = "ssh.service enabled enabled\ncron.service enabled\nfour.service\nssh.service disabled\n";
    Json got = servers::parse_units(units, files);
    Json want = Json::parse(R"([
      {"active":"active","description":"OpenBSD Secure Shell server","enabled":"enabled","load":"loaded","name":"ssh.service","sub":"running"},
      {"active":"active","description":"Regular background program processing daemon","enabled":"enabled","load":"loaded","name":"cron.service","sub":"running"},
      {"active":"inactive","description":"","enabled":"","load":"loaded","name":"four.service","sub":"dead"},
      {"active":"inactive","description":"gone.service","enabled":"","load":"not-found","name":"gone.service","sub":"dead"}])");
    // Comparing the printed text also pins the key order and that the units keep the order of the
    // input.
    EXPECT_EQ(got.dump(), want.dump());
    for (const auto& u : servers::parse_units(units, "")) EXPECT_EQ(u["enabled"], "");
    // Unit files without a listed unit make no rows.
    EXPECT_TRUE(servers::parse_units("", files).empty());
}

// Both parsers must cope with output that is partly or wholly not JSON, by leaving out what they
// can't use instead of throwing.
TEST(ServiceParsing, Pm2ListAndDockerLines) {
    // cpu and memory are read from "monit", while cwd, status, restarts and uptime come from
    // "pm2_env". What is missing becomes null, so even the bare string "odd" yields a row, made of
    // nulls. The pid and the process environment are not passed on.
    Json got = servers::parse_pm2(R"(
      [{"pid":12,"name":"api","pm_id":0,"monit":{"memory":5242880,"cpu":1.5},
        "pm2_env":{"pm_cwd":"/srv/api","status":"online","restart_time":2,"pm_uptime":1765620000000,"env":{"B":1,"A":2}}},
       {"name":"worker","pm_id":1,"pm2_env":{"status":"stopped","restart_time":0}},
       "odd"]  )");
    EXPECT_EQ(got.dump(),
              R"([{"cpu":1.5,"cwd":"/srv/api","memory":5242880,"name":"api","pmId":0,"restarts":2,"status":"online","uptime":1765620000000},)"
              R"({"cpu":null,"cwd":null,"memory":null,"name":"worker","pmId":1,"restarts":0,"status":"stopped","uptime":null},)"
              R"({"cpu":null,"cwd":null,"memory":null,"name":null,"pmId":null,"restarts":null,"status":null,"uptime":null}])");
    // Hostile nesting is refused before it is parsed (copying it again would recurse per level).
    const std::string deep = "[{\"name\":" + std::string(200000, '[') + std::string(200000, ']') + "}]";
    // The whole text has to be one JSON array: a banner before it, a second array after it or a
    // single object gives an empty list. The failure message is cut to 40 characters because the
    // nested input is over 400,000 long.
    for (std::string unusable : {std::string(""), std::string("[PM2] Spawning PM2 daemon\n[]"),
                                 std::string("{\"name\":\"api\"}"), std::string("[] []"), std::string("not json"), deep})
        EXPECT_TRUE(servers::parse_pm2(unusable).empty()) << unusable.substr(0, 40);
    // Brackets inside a string are not nesting, and the escaped quote does not end the string.
    EXPECT_EQ(servers::parse_pm2(R"([{"name":"[[[[\"]]]"}])")[0]["name"], "[[[[\"]]]");

    // Lines are parsed one by one, so a bad line costs just itself. Of these five, the warning,
    // the unclosed object and the deep nesting are skipped, leaving db and web. Spaces and the
    // carriage return around an object do no harm, and keys are sorted at the inner level too:
    // Labels z, a becomes a, z.
    Json lines = servers::parse_json_lines(
        "WARNING: Error loading config file: /root/.docker/config.json: permission denied\n"
        "{\"Names\":\"db\",\"ID\":\"3f2a\",\"Labels\":{\"z\":\"1\",\"a\":\"2\"}}\r\n"
        "{\"Names\":\"broken\"\n"
        "  {\"State\":\"exited\",\"Names\":\"web\"}  \n" +
        std::string(100000, '[') + std::string(100000, ']') + "\n");
    EXPECT_EQ(lines.dump(),
              R"([{"ID":"3f2a","Labels":{"a":"2","z":"1"},"Names":"db"},{"Names":"web","State":"exited"}])");
}

namespace {

// The nginx unit has failed, so the fixture covers a state other than running.
const char* kUnits =
    "ssh.service loaded active running OpenBSD Secure Shell server\n"
    "nginx.service loaded failed failed A high performance web server and a reverse proxy server\n";
// The order is the reverse of the unit listing, so a join by line position instead of by name
// would not go unnoticed if the states ever differ.
const char* kUnitFiles = "nginx.service enabled enabled\nssh.service enabled enabled\n";
// The first container has a full set of fields with escaped quotes inside a value; the second has
// few, with Names before ID, so that sorted keys can be told from copied ones.
const char* kPs =
    "{\"Command\":\"\\\"docker-entrypoint.s\\u2026\\\"\",\"CreatedAt\":\"2026-12-01 10:00:00 +0000 UTC\",\"ID\":\"3f2a1b4c5d6e\","
    "\"Image\":\"postgres:16\",\"Labels\":\"\",\"LocalVolumes\":\"1\",\"Mounts\":\"pgdata\",\"Names\":\"db\",\"Networks\":\"bridge\","
    "\"Ports\":\"0.0.0.0:5432->5432/tcp\",\"RunningFor\":\"2 hours ago\",\"Size\":\"0B\",\"State\":\"running\",\"Status\":\"Up 2 hours\"}\n"
    "{\"Names\":\"web\",\"ID\":\"9a8b7c6d5e4f\",\"Image\":\"nginx:latest\",\"State\":\"exited\",\"Status\":\"Exited (0) 3 days ago\"}\n";

}  // namespace

// One snapshot gathers docker, pm2 and systemd. A warning printed before the docker rows must
// neither become a row nor count as an error.
TEST(RemoteServices, SnapshotThroughSudoWithWarningsMixedIn) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_SUDO");
    // The names bind to the members of StandinServer in their declared order, so reordering that
    // struct breaks this line.
    auto& [f, user, state, id] = t;
    state.write("systemd/units", kUnits);
    state.write("systemd/unit-files", kUnitFiles);
    state.write("docker/warning", "WARNING: Error loading config file: /root/.docker/config.json: permission denied\n");
    state.write("docker/ps", kPs);

    // The listing calls pm2, which starts a daemon. Being declared after the server, this object
    // is destroyed first and stops the daemon while the session and the user's lock still exist.
    test::Pm2Kill kill{f.connect(id)};
    Json got = servers::remote_services(f.st(), *f.sv, id);
    EXPECT_EQ(got.dump().substr(0, 11), R"({"docker":[)");
    ASSERT_EQ(got["docker"].size(), 2u);
    EXPECT_EQ(got["docker"][0].begin().key(), "Command");
    // The fixture line starts with Names, the result with ID: the keys were sorted on the way.
    EXPECT_EQ(got["docker"][1].dump(),
              R"({"ID":"9a8b7c6d5e4f","Image":"nginx:latest","Names":"web","State":"exited","Status":"Exited (0) 3 days ago"})");
    EXPECT_TRUE(got["dockerError"].is_null());
    EXPECT_EQ(got["pm2"], Json::array());
    // The remote path must give the same rows as the parser does on the same two texts.
    EXPECT_EQ(got["systemd"].dump(),
              servers::parse_units(kUnits, kUnitFiles).dump());
    EXPECT_EQ(got["systemd"][1]["description"], "A high performance web server and a reverse proxy server");

    // Three calls, in this order: two systemctl listings as the login user, then docker as root.
    // The real pm2 is not in the log.
    auto calls = state.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].runner, user);
    // The parser splits lines by position, so the header, the footer and the leading bullets have
    // to be switched off here.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"list-units", "--type=service", "--all", "--no-pager",
                                                       "--no-legend", "--plain"}));
    EXPECT_EQ(calls[1].runner, user);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"list-unit-files", "--type=service", "--no-pager", "--no-legend"}));
    EXPECT_EQ(calls[2].program, "docker");
    EXPECT_EQ(calls[2].runner, "root");
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"ps", "-a", "--format", "{{json .}}"}));

    // Images: the warning line is skipped; a stopped engine gives an empty list, not an error.
    state.write("docker/images",
                "{\"Repository\":\"postgres\",\"Tag\":\"16\",\"ID\":\"sha256:0a1b2c3d4e5f\",\"Size\":\"432MB\"}\n");
    EXPECT_EQ(servers::remote_docker_images(f.st(), *f.sv, id).dump(),
              R"([{"ID":"sha256:0a1b2c3d4e5f","Repository":"postgres","Size":"432MB","Tag":"16"}])");
    // The log is oldest first, so the last entry is the call just made.
    EXPECT_EQ(state.calls().back().args, (std::vector<std::string>{"images", "--format", "{{json .}}"}));
    // The presence of the file is what counts; it has no content.
    state.write("docker/down", "");
    EXPECT_EQ(servers::remote_docker_images(f.st(), *f.sv, id), Json::array());
    // Listings are reads and leave no activity row.
    EXPECT_TRUE(service_rows(f.st()).empty());
}

// A tool that fails must not spoil the rest of the snapshot: its own list is empty and the others
// are still filled.
TEST(RemoteServices, DockerErrorsAndMissingTools) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_NOPASSWD");
    auto& [f, user, state, id] = t;

    test::Pm2Kill kill{f.connect(id)};
    // No systemd, the engine down.
    state.write("docker/down", "");
    // No units file has been written yet, so systemd comes back as an empty list. Docker's message
    // is kept in dockerError behind the prefix "docker: ".
    Json got = servers::remote_services(f.st(), *f.sv, id);
    EXPECT_EQ(got.dump(),
              R"({"docker":[],"dockerError":"docker: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?","pm2":[],"systemd":[]})");
    // Units listed but the unit-file listing failing: every "enabled" empty.
    state.write("systemd/units", kUnits);
    // docker/down is still in place, so the changed message below shows that docker/absent takes
    // precedence.
    state.write("docker/absent", "");
    got = servers::remote_services(f.st(), *f.sv, id);
    EXPECT_EQ(got["dockerError"], "docker: sh: 1: docker: not found");
    ASSERT_EQ(got["systemd"].size(), 2u);
    for (const auto& u : got["systemd"]) EXPECT_EQ(u["enabled"], "");

    // sudo itself refusing: its message is on the error stream, so nothing follows "docker: ".
    test::StandinState nosudo(env("THB_SSH_USER_NOSUDO"));
    // This server asks for sudo although its user may not use it. That user must differ from the
    // first one: the state folder is locked per user, and a second lock on the same file would
    // wait for the first without end.
    std::string refused = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"), true, "password", "", true);
    test::Pm2Kill kill_refused{f.connect(refused)};
    got = servers::remote_services(f.st(), *f.sv, refused);
    EXPECT_EQ(got["dockerError"], "docker: ");
    EXPECT_EQ(got["docker"], Json::array());
    EXPECT_TRUE(nosudo.calls().size() == 2u && nosudo.calls()[1].program == "systemctl");
}

// Follows an action from the call to its returned output, its activity row and the command the
// host received.
TEST(ServiceAction, RowsCodesAndRefusals) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_SUDO");
    auto& [f, user, state, id] = t;
    state.write("systemd/units", kUnits);
    const std::string name = "test " + user;

    // The remote command ends in 2>&1, which is why stderr is empty and messages arrive in stdout.
    Json out = servers::service_action(f.st(), *f.sv, id, "systemd", "stop", "nginx.service");
    EXPECT_EQ(out.dump(), R"({"stdout":"","stderr":"","code":0})");
    auto rows = service_rows(f.st());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, "success");
    EXPECT_EQ(rows[0].message, "[" + name + "] systemd stop nginx.service");

    // The line is 65 bytes long, so the loop stops after 47 of them at 3055 bytes, well over the
    // 2000 used for the row's details.
    std::string big;
    while (big.size() < 3000) big += "Job for nginx.service failed because the control process exited.\n";
    // The files are named after the action: exit-stop sets the exit code of "stop" and out-stop
    // its output.
    state.write("systemd/exit-stop", "5");
    state.write("systemd/out-stop", big);
    out = servers::service_action(f.st(), *f.sv, id, "systemd", "stop", "nginx.service");
    // A command that ran and failed is a result with its code, not an exception.
    EXPECT_EQ(out["code"], 5);
    EXPECT_EQ(out["stdout"], big + "Failed to stop nginx.service: Unit nginx.service not loaded.\n");
    rows = service_rows(f.st());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].level, "error");
    // The caller gets the full output, while the row stores the shortened one.
    EXPECT_EQ(rows[0].details, truncate_output(out["stdout"].get<std::string>(), 2000));

    // "status" writes no row, whatever its code.
    state.write("systemd/exit-status", "3");
    out = servers::service_action(f.st(), *f.sv, id, "systemd", "status", "nginx.service");
    EXPECT_EQ(out["code"], 3);
    out = servers::service_action(f.st(), *f.sv, id, "docker", "status", "web");
    EXPECT_EQ(out["stdout"].get<std::string>().substr(0, 19), R"({"Status":"running")");
    out = servers::service_action(f.st(), *f.sv, id, "docker", "remove", "web");
    EXPECT_EQ(out["stdout"], "web\n");
    // Two stops and the remove make three rows; the two status calls add none.
    EXPECT_EQ(service_rows(f.st()).size(), 3u);

    auto calls = state.calls();
    // In order: stop, stop, systemd status, docker status, docker remove. The indexes below rely
    // on it.
    ASSERT_EQ(calls.size(), 5u);
    for (const auto& c : calls) EXPECT_EQ(c.runner, "root");
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"status", "--no-pager", "-l", "nginx.service"}));
    // The quotes of the command line are gone and the template is still one argument despite its
    // space.
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"inspect", "--format", "{{json .State}}", "web"}));
    EXPECT_EQ(calls[4].args, (std::vector<std::string>{"rm", "-f", "web"}));

    // From an empty log, a single recorded call would show that a refused action had reached the
    // host.
    state.clear_calls();
    const std::pair<std::array<std::string, 3>, std::string> refused[] = {
        {{"docker", "reload", "web"}, "unsupported action docker/reload"},
        {{"systemd", "pause", "nginx.service"}, "unsupported action systemd/pause"},
        {{"systemd", "restart", "a b"}, "invalid service name: a b"},
        {{"systemd", "restart", "x;reboot"}, "invalid service name: x;reboot"},
        {{"docker", "stop", "-f"}, "invalid service name: -f"},
        {{"pm2", "stop", ""}, "invalid service name: "},
    };
    // The capture names "a" again because a C++17 lambda cannot capture a structured binding
    // itself.
    for (const auto& [a, want] : refused)
        EXPECT_EQ(error_of([&, &a = a] { servers::service_action(f.st(), *f.sv, id, a[0], a[1], a[2]); }), want);
    EXPECT_TRUE(state.calls().empty());
    // The count is still the three from above: a refusal writes no row.
    EXPECT_EQ(service_rows(f.st()).size(), 3u);
}

// Runs a real process so that the fields are read from what pm2 itself prints, and shows that
// listing, action and logs reach the same daemon.
TEST(RemoteServices, RealPm2ProcessAsTheLoginUser) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_NOPASSWD");
    auto& [f, user, state, id] = t;
    // The timer keeps the process alive, so it stays online. The printed words are looked for in
    // the logs at the end.
    state.write("app.js", "console.log('api ready'); setInterval(() => {}, 1000);\n");
    auto s = f.connect(id);
    // Set up before the start, so the daemon is stopped even if an assertion below ends the test
    // early.
    test::Pm2Kill kill{s};
    auto started = servers::exec(s, "pm2 start " + test::quote((state.dir() / "app.js").string()) + " --name api 2>&1", 60s);
    ASSERT_EQ(started.code, 0) << started.stdout_text;

    Json got = servers::remote_services(f.st(), *f.sv, id);
    ASSERT_EQ(got["pm2"].size(), 1u) << got.dump();
    Json p = got["pm2"][0];
    EXPECT_EQ(p["name"], "api");
    EXPECT_EQ(p["status"], "online");
    // The starting point for the restart below, after which the count must be 1.
    EXPECT_EQ(p["restarts"], 0);
    EXPECT_EQ(p["pmId"], 0);
    // These values change from run to run, so just their type is checked.
    EXPECT_TRUE(p["cpu"].is_number() && p["memory"].is_number() && p["uptime"].is_number()) << p.dump();
    EXPECT_TRUE(p["cwd"].is_string());

    // Run as root, this would ask root's own pm2, which knows no "api".
    Json out = servers::service_action(f.st(), *f.sv, id, "pm2", "restart", "api");
    EXPECT_EQ(out["code"], 0) << out.dump();
    got = servers::remote_services(f.st(), *f.sv, id);
    ASSERT_EQ(got["pm2"].size(), 1u);
    EXPECT_EQ(got["pm2"][0]["restarts"], 1);
    // The start went through a plain exec, so the restart is the one action with a row.
    auto rows = service_rows(f.st());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message, "[test " + user + "] pm2 restart api");
    EXPECT_EQ(rows[0].level, "success");

    // The login user's own pm2 answers for its logs, though the server uses sudo.
    std::string logs = servers::remote_logs(f.st(), *f.sv, id, {"pm2", "api", 100, "READY", ""}).get<std::string>();
    // The request says READY in capitals, yet the lower-case line is found.
    EXPECT_NE(logs.find("api ready"), std::string::npos) << logs;
}
