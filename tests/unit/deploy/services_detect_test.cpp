// What runs a project on its server: the detection script, its parsing on canned outputs, the link to
// managed services, and a real run against the test sshd (unit file, nginx conf, pm2 with its port, a
// stand-in container with a bind mount).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../servers/remote_fixture.hpp"
#include "../servers/standin_env.hpp"
#include "core/state.hpp"
#include "deploy/services.hpp"
#include "golden.hpp"

using namespace th;
using test::expect_golden;
using namespace std::chrono_literals;
using deploy::DetectedService;
using deploy::RemoteEvidence;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

std::string dump(const std::vector<DetectedService>& found) {
    std::string out;
    for (const auto& f : found) out += f.to_json().dump() + "\n";
    return out;
}


// A server row for the services' foreign key, and the project rows the tests link.
struct LinkDb {
    test::StateFixture fx;
    std::string server = "s1";
    LinkDb() {
        auto db = st().db.lock();
        db->exec("INSERT INTO servers (id,name,host,username,created_at) VALUES ('s1','one','h','u','x')");
    }
    AppState& st() { return *fx.st; }

    std::string row(const std::string& kind, const std::string& target, std::optional<std::string> project) {
        servers::ManagedService s;
        s.server_id = server;
        s.project_id = std::move(project);
        s.name = "pre " + target;
        s.kind = kind;
        s.target = target;
        auto db = st().db.lock();
        return servers::upsert_service(*db, s);
    }
    int rows() {
        auto db = st().db.lock();
        return db->execAndGet("SELECT count(*) FROM services").getInt();
    }
};

}  // namespace

TEST(ServiceDetection, ScriptIsPinnedAndValuesGoInQuotedOnce) {
    std::string script = deploy::service_script({"/srv/shop", "/srv/it's {units}"}, {"shop.service"});
    expect_golden("services-script.golden", script);
    // A placeholder name inside a value stays text; docker's and awk's braces reach the server.
    EXPECT_EQ(deploy::fill_script("a {x} {y} {{.Name}} '{print $4}'", {{"{x}", "{y}"}, {"{y}", "Y"}}),
              "a {y} Y {{.Name}} '{print $4}'");

    EXPECT_EQ(deploy::usable_roots({"/srv/shop/", "/", "//", "", "srv/rel", "/srv/a\nb", std::string("/srv/\0x", 7),
                                    "/opt/app"}),
              (Strings{"/srv/shop", "/opt/app"}));
}

TEST(ServiceDetection, FindingsFromCannedOutput) {
    const std::string out =
        "stray|line|before|any|header\n"
        "##SYSTEMD\n"
        "shop.service|active|enabled   \n"
        "shop.service|active|enabled\n"  // named by the unit files and by the evidence: once
        "shop-worker.service|inactive\n"
        "lonely\n"
        "\n"
        "##DOCKER\n"
        "/shop_db|running|postgres:16|||\n"                                 // no tie, not named
        "/shop_web|running|shop:1||/var/lib/x;/srv/shop/uploads;|8080->80/tcp;;\n"  // bind mount below
        "/named|exited|redis:7||/elsewhere;|\n"                                 // an evidence name
        "//composed|running|img|/srv/shop/deploy|\n"                             // compose folder, 5 fields
        "/prefix|running|img|/srv/shop-old|/srv/shop-old;|\n"                   // a sibling, not inside
        "##PORTS\n"
        "3000|4242|/srv/shop|pm2-deploy.service|node /srv/shop/server.js\n"   // a pm2 process, by pid
        "8080|5000|/|docker.service|/usr/bin/docker-proxy -proto tcp -host-port 8080\n"
        "9000|6001|/srv/shop/api|myapp.service|/srv/shop/api/bin/app --flag\n"
        "9001|6001|/srv/shop/api|myapp.service|/srv/shop/api/bin/app --flag\n"
        "7000|7001|/home/dev|session-4.scope|python3 -m http.server --directory /srv/shop/public\n"
        "7002|7001|/home/dev|session-4.scope|python3 -m http.server --directory /srv/shop/public\n"
        "443|800||shop.service|/usr/bin/shop --a|b\n"  // the unit already found takes the port
        "5432|900|/var/lib/postgresql||postgres\n"      // nothing ties it to the project
        "6000|901|/srv/shop-old||/srv/shop-old/x\n"
        "##OTHER\n"
        "ignored|too|because|unknown|section\n"
        "##WEB\n"
        "/etc/apache2/sites-enabled/shop.conf\n"
        "/etc/nginx/conf.d/shop.conf\n"
        "/etc/nginx/conf.d/shop.conf\n"
        "/etc/httpd/conf.d/x.conf\n";
    std::vector<deploy::Pm2Process> pm2 = deploy::parse_pm2_processes(R"([
        {"name":"shop-api","pid":4242,"pm2_env":{"pm_cwd":"/srv/shop","pm_exec_path":"/srv/shop/server.js","status":"online"}},
        {"name":"by-exec","pid":0,"pm2_env":{"pm_cwd":"/home/x","pm_exec_path":"/srv/shop/cron.js"}},
        {"name":"listed","pm2_env":{"pm_cwd":"/tmp"}},
        {"name":"","pm2_env":{"pm_cwd":"/srv/shop"}},
        {"name":7,"pm2_env":{"pm_cwd":"/srv/shop"}},
        {"name":"stranger","pid":1,"pm2_env":{"pm_cwd":"/srv/other"}}])");
    RemoteEvidence ev;
    ev.containers = {"named"};
    ev.processes = {"listed"};

    auto found = deploy::assemble_findings(out, pm2, {"/srv/shop"}, ev);
    EXPECT_EQ(dump(found),
              R"({"detail":"enabled","kind":"systemd","managedId":null,"ports":["443"],"status":"active","target":"shop.service"}
{"detail":"","kind":"systemd","managedId":null,"ports":[],"status":"inactive","target":"shop-worker.service"}
{"detail":"shop:1","kind":"docker","managedId":null,"ports":["8080->80/tcp"],"status":"running","target":"shop_web"}
{"detail":"redis:7","kind":"docker","managedId":null,"ports":[],"status":"exited","target":"named"}
{"detail":"img","kind":"docker","managedId":null,"ports":[],"status":"running","target":"composed"}
{"detail":"apache","kind":"nginx","managedId":null,"ports":[],"status":"config","target":"/etc/apache2/sites-enabled/shop.conf"}
{"detail":"nginx","kind":"nginx","managedId":null,"ports":[],"status":"config","target":"/etc/nginx/conf.d/shop.conf"}
{"detail":"apache","kind":"nginx","managedId":null,"ports":[],"status":"config","target":"/etc/httpd/conf.d/x.conf"}
{"detail":"/srv/shop/server.js","kind":"pm2","managedId":null,"ports":["3000"],"status":"online","target":"shop-api"}
{"detail":"/srv/shop/cron.js","kind":"pm2","managedId":null,"ports":[],"status":"","target":"by-exec"}
{"detail":"","kind":"pm2","managedId":null,"ports":[],"status":"","target":"listed"}
{"detail":"","kind":"systemd","managedId":null,"ports":["9000","9001"],"status":"active","target":"myapp.service"}
{"detail":"python3 -m http.server --directory /srv/shop/public","kind":"process","managedId":null,"ports":["7000","7002"],"status":"running","target":"7001"}
)");

    // Without evidence only the roots tie findings to the project; no root ties nothing.
    found = deploy::assemble_findings(out, pm2, {"/srv/shop"}, std::nullopt);
    for (const auto& f : found) EXPECT_NE(f.target, "named") << f.kind;
    EXPECT_EQ(deploy::assemble_findings("##DOCKER\n/a|running|i|/srv|/srv;|\n##PORTS\n1|2|/srv||x /srv/\n", {}, {}, {}).size(),
              0u);
}

TEST(ServiceDetection, Pm2ListingThatIsNoArrayGivesNoProcess) {
    for (const char* out : {"", "not json", "{\"name\":\"x\"}", "[1,2", "[[[[[[[[", "\"[]\""})
        EXPECT_TRUE(deploy::parse_pm2_processes(out).empty()) << out;
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(deploy::parse_pm2_processes(deep).empty());
    auto p = deploy::parse_pm2_processes(R"( [{"name":"a","pid":-3},{"name":"b","pid":"12"},{"name":"c","pid":12,"pm2_env":{"pm_cwd":5}}] )");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[0].pid);
    EXPECT_FALSE(p[1].pid);
    EXPECT_EQ(p[2].pid, 12);
    EXPECT_EQ(p[2].cwd, "");
}

TEST(ServiceDetection, NothingToLookForRunsNothing) {
    // No session is needed when there is nothing to look for: no root survives and the evidence is empty.
    RemoteEvidence ev;
    ev.units = {"-rf", "a b.service", ""};
    EXPECT_TRUE(deploy::detect_project_services(nullptr, {"/", "rel", "/x\ny"}, ev).empty());
    EXPECT_TRUE(deploy::detect_project_services(nullptr, {}, std::nullopt).empty());
}

TEST(ServiceDetection, FindingsAreLinkedToManagedServices) {
    LinkDb f;
    std::string adopt = f.row("systemd", "shop.service", std::nullopt);
    std::string foreign = f.row("docker", "shop_web", "other-project");
    std::vector<DetectedService> found = {
        {"systemd", "shop.service", "active", "enabled", {}, std::nullopt},
        {"docker", "shop_web", "running", "shop:1", {}, std::nullopt},
        {"pm2", "api.service.service", "online", "", {}, std::nullopt},
        {"nginx", "/etc/nginx/conf.d/shop.conf", "config", "nginx", {}, std::nullopt},
        {"process", "7001", "running", "python3", {}, std::nullopt},
        {"systemd", "-bad", "active", "", {}, std::nullopt},
        {"docker", "two words", "running", "", {}, std::nullopt},
    };
    deploy::ensure_managed_services(f.st(), f.server, "p1", found);
    EXPECT_EQ(found[0].managed_id, adopt);
    EXPECT_EQ(found[1].managed_id, foreign);
    ASSERT_TRUE(found[2].managed_id);
    for (std::size_t i = 3; i < found.size(); ++i) EXPECT_FALSE(found[i].managed_id) << found[i].target;
    EXPECT_EQ(f.rows(), 3);

    std::vector<servers::ManagedService> mine;
    {
        auto db = f.st().db.lock();
        mine = deploy::project_managed_services(*db, "p1");
    }
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].name, "api");  // every ".service" ending goes from the name, not from the target
    EXPECT_EQ(mine[0].target, "api.service.service");
    EXPECT_EQ(mine[0].kind, "pm2");
    EXPECT_EQ(mine[0].start_cmd, "");
    EXPECT_EQ(mine[1].id, adopt);
    EXPECT_EQ(mine[1].name, "pre shop.service");

    // A second run finds the same rows and adds none.
    auto again = found;
    for (auto& s : again) s.managed_id.reset();
    deploy::ensure_managed_services(f.st(), f.server, "p1", again);
    EXPECT_EQ(f.rows(), 3);
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(again[i].managed_id, found[i].managed_id);
}

namespace {

// A file written for the test under a system folder, removed with the folders it had to create.
struct SystemFile {
    fs::path path;
    fs::path created;
    SystemFile(const fs::path& p, const std::string& text) : path(p) {
        fs::path d = p.parent_path();
        while (!fs::exists(d)) {
            created = d;
            d = d.parent_path();
        }
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    ~SystemFile() {
        std::error_code ec;
        fs::remove(path, ec);
        if (!created.empty()) fs::remove_all(created, ec);
    }
};

}  // namespace

TEST(ServiceDetection, RealRunOnTheTestServer) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_NOPASSWD");
    auto& [f, user, state, id] = t;
    test::RemoteDir dir;
    const std::string root = dir.path.string();
    const std::string tag = dir.path.filename().string();
    test::RemoteDir::give(root, user);

    SystemFile unit("/etc/systemd/system/thb-test-" + tag + ".service",
                    "[Service]\nExecStart=" + root + "/bin/server\n");
    SystemFile conf("/etc/nginx/conf.d/thb-test-" + tag + ".conf", "server { root " + root + "/public; }\n");
    state.write("systemd/units", "");
    state.write("systemd/state-thb-test-" + tag + ".service", "active enabled");
    state.write("docker/containers", "c0ffee|" + tag + "_web|running|web:1||" + root + "/uploads;/var/lib/x;|8081->80/tcp;\n" +
                                         "beef00|unrelated|running|redis:7|||\n");

    // The app takes a port the system gives it and says which once it listens (written aside and
    // renamed, so that the file is whole when it appears): the run below asks only after that.
    dir.file("app.js",
             "const fs = require('fs');\n"
             "const s = require('http').createServer((q, r) => r.end('ok'));\n"
             "s.listen(0, '127.0.0.1', () => {\n"
             "  fs.writeFileSync(__dirname + '/port.tmp', String(s.address().port));\n"
             "  fs.renameSync(__dirname + '/port.tmp', __dirname + '/port');\n"
             "});\n",
             0644, user);
    auto s = f.connect(id);
    test::Pm2Kill kill{s};
    auto started = servers::exec(
        s, fmt::format("cd {} && pm2 start app.js --name {}-api 2>&1", servers::shell_quote(root), tag), 60s);
    ASSERT_EQ(started.code, 0) << started.stdout_text;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir.path / "port"); }, 120s, 100ms))
        << "the app does not listen: " << servers::exec(s, fmt::format("pm2 logs --nostream --lines 20 {}-api 2>&1", tag), 60s).stdout_text;
    const std::string port = test::slurp((dir.path / "port").string());

    // A hostile root reaches the server quoted: the sentinel is never made.
    const std::string sentinel = "/tmp/thb-sentinel-" + tag;
    const std::string hostile = "/srv/$(touch " + sentinel + ")";
    auto found = deploy::detect_project_services(s, {root + "/", hostile, "/"}, std::nullopt);
    EXPECT_FALSE(fs::exists(sentinel));

    auto has = [&](const std::string& kind, const std::string& target) -> const DetectedService* {
        for (const auto& x : found)
            if (x.kind == kind && x.target == target) return &x;
        return nullptr;
    };
    const auto* u = has("systemd", "thb-test-" + tag + ".service");
    ASSERT_TRUE(u) << dump(found);
    EXPECT_EQ(u->status, "active");
    EXPECT_EQ(u->detail, "enabled");
    const auto* c = has("docker", tag + "_web");
    ASSERT_TRUE(c) << dump(found);
    EXPECT_EQ(c->ports, Strings{"8081->80/tcp"});
    EXPECT_FALSE(has("docker", "unrelated"));
    const auto* w = has("nginx", conf.path.string());
    ASSERT_TRUE(w) << dump(found);
    EXPECT_EQ(w->detail, "nginx");
    const auto* p = has("pm2", tag + "-api");
    ASSERT_TRUE(p) << dump(found);
    EXPECT_EQ(p->status, "online");
    EXPECT_EQ(p->ports, Strings{port});
    for (const auto& x : found) EXPECT_NE(x.kind, "process") << dump(found);

    // The script ran as root with the roots quoted; the container listing went through the stand-in.
    bool inspected = false;
    for (const auto& call : state.calls())
        if (call.program == "docker" && !call.args.empty() && call.args[0] == "inspect") inspected = call.runner == "root";
    EXPECT_TRUE(inspected);
}
