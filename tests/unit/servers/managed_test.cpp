// Managed services: the store (save, resave, list, delete, the server's cascade), the save command's
// argument shape, and the actions of custom and docker services on the test sshd.
#include <gtest/gtest.h>

#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "servers/managed.hpp"
#include "servers/services.hpp"
#include "servers/store.hpp"
#include "ssh_env.hpp"
#include "standin_env.hpp"

using namespace th;
using test::env;
using test::error_of;
using test::service_rows;
using servers::ManagedService;

namespace {

std::string add_server(AppState& st, const std::string& name) {
    servers::ServerInput in;
    in.name = name;
    in.host = "127.0.0.1";
    in.username = "u";
    in.auth_type = "password";
    auto db = st.db.lock();
    return servers::upsert_server(db.conn(), in);
}

ManagedService service(const std::string& server, const std::string& name, const std::string& kind,
                       const std::string& target) {
    ManagedService s;
    s.server_id = server;
    s.name = name;
    s.kind = kind;
    s.target = target;
    return s;
}

}  // namespace

TEST(ManagedServices, SaveResaveListAndDelete) {
    test::StateFixture fx;
    AppState& st = *fx.st;
    const std::string web = add_server(st, "web-1"), other = add_server(st, "web-2");

    ManagedService s = service(web, "api", "systemd", "api.service");
    std::string id = servers::managed_save(st, s).get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    s.id = id;
    s.name = "api server";
    s.server_id = other;  // never moves
    s.project_id = "";
    s.start_cmd = "kept";
    EXPECT_EQ(servers::managed_save(st, s), id);
    Json list = servers::managed_list(st, web);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dump(), R"({"id":")" + id + R"(","serverId":")" + web +
                                  R"(","projectId":"","name":"api server","kind":"systemd","target":"api.service",)"
                                  R"("startCmd":"kept","stopCmd":"","restartCmd":"","statusCmd":"","logsCmd":"","logFile":""})");
    EXPECT_EQ(servers::managed_list(st, other), Json::array());

    // A chosen id that no row has is created as it is; names come in byte order.
    for (const char* name : {"b", "\xc3\x84pfel", "B", "a"}) {
        ManagedService m = service(web, name, "custom", "");
        if (std::string(name) == "b") m.id = "my-own-id";
        servers::managed_save(st, m);
    }
    std::vector<std::string> names;
    for (const auto& row : servers::managed_list(st, web)) names.push_back(row["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "api server", "b", "\xc3\x84pfel"}));
    EXPECT_TRUE(servers::managed_list(st, web)[3]["projectId"].is_null());
    EXPECT_EQ(servers::managed_list(st, web)[3]["id"], "my-own-id");

    // The target is checked for every kind but custom, before anything is stored.
    for (const auto& [kind, target] : std::vector<std::pair<std::string, std::string>>{
             {"systemd", "x;reboot"}, {"docker", ""}, {"pm2", "-x"}, {"anything", "a b"}})
        EXPECT_EQ(error_of([&] { servers::managed_save(st, service(web, "bad", kind, target)); }),
                  "invalid service name: " + target);
    EXPECT_NO_THROW(servers::managed_save(st, service(web, "odd", "custom", "x;reboot")));
    EXPECT_EQ(servers::managed_list(st, web).size(), 6u);

    std::string db_err = error_of([&] { servers::managed_save(st, service("no-such-server", "x", "custom", "")); });
    EXPECT_EQ(db_err.rfind("DB: ", 0), 0u) << db_err;

    EXPECT_EQ(servers::managed_delete(st, "no-such-id"), nullptr);
    EXPECT_EQ(servers::managed_delete(st, id), nullptr);
    EXPECT_EQ(servers::managed_list(st, web).size(), 5u);

    // query_services by project, as the service detection reads them.
    ManagedService linked = service(other, "linked", "pm2", "worker");
    linked.project_id = "p1";
    servers::managed_save(st, linked);
    {
        auto db = st.db.lock();
        SQLite::Statement q(db.conn(), "SELECT * FROM services WHERE project_id=?1 ORDER BY name");
        auto rows = servers::query_services(q, "p1");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].to_json()["projectId"], "p1");
        // The server's rows go with it.
        SQLite::Statement del(db.conn(), "DELETE FROM servers WHERE id=?1");
        del.bind(1, web);
        del.exec();
    }
    EXPECT_EQ(servers::managed_list(st, web), Json::array());
    EXPECT_EQ(servers::managed_list(st, other).size(), 1u);
    EXPECT_EQ(error_of([&] {
                  servers::SessionCache sv;
                  servers::managed_action(st, sv, id, "start");
              }),
              "service not found");
    EXPECT_TRUE(service_rows(st).empty());
}

TEST(ManagedServices, SaveArgumentShape) {
    test::StateFixture fx;
    Dispatcher d(fx.st);
    servers::SessionCache sessions;
    servers::register_commands(d.registry(), sessions);
    Json base = Json::parse(R"({"id":"","serverId":"nope","name":"api","kind":"custom","target":""})");
    Json no_name = base;
    no_name.erase("name");
    auto r = d.call("managed_save", Json{{"service", no_name}});
    EXPECT_FALSE(r.first);
    EXPECT_NE(r.second.get<std::string>().find("missing field `name`"), std::string::npos) << r.second;
    Json bad_cmd = base;
    bad_cmd["stopCmd"] = 1;
    r = d.call("managed_save", Json{{"service", bad_cmd}});
    EXPECT_FALSE(r.first);
    EXPECT_NE(r.second.get<std::string>().find("expected a string"), std::string::npos) << r.second;
    r = d.call("managed_save", Json{{"service", base}});  // a server id of no server: the database refuses
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.get<std::string>().rfind("DB: ", 0), 0u) << r.second;
    r = d.call("managed_list", Json{{"serverId", "nope"}});
    EXPECT_EQ(r, std::make_pair(true, Json::array()));
}

TEST(ManagedServices, ActionsOfCustomAndDockerServices) {
    TH_REQUIRE_SSHD();
    test::StandinServer t("THB_SSH_USER_SUDO");
    auto& [f, user, state, srv] = t;
    const std::string name = "test " + user;

    ManagedService custom = service(srv, "api", "custom", "");
    custom.stop_cmd = "   ";
    custom.status_cmd = "id -un; echo problem >&2; exit 3";
    custom.restart_cmd = "echo restarted by $(id -un)";
    std::string cid = servers::managed_save(f.st(), custom).get<std::string>();
    std::string did = servers::managed_save(f.st(), service(srv, "db", "docker", "db")).get<std::string>();

    EXPECT_EQ(error_of([&] { servers::managed_action(f.st(), *f.sv, cid, "stop"); }), "NO_COMMAND");
    for (const char* a : {"logs", "reload", "enable"})
        EXPECT_EQ(error_of([&] { servers::managed_action(f.st(), *f.sv, cid, a); }), "unsupported action");
    EXPECT_EQ(error_of([&] { servers::managed_action(f.st(), *f.sv, did, "enable"); }),
              "unsupported action docker/enable");
    EXPECT_TRUE(service_rows(f.st()).empty());

    Json out = servers::managed_action(f.st(), *f.sv, cid, "status");
    // The line runs as stored with " 2>&1" after it: that joins only its last command's error stream.
    EXPECT_EQ(out.dump(), R"({"stdout":"root\n","stderr":"problem\n","code":3})");
    EXPECT_TRUE(service_rows(f.st()).empty());

    out = servers::managed_action(f.st(), *f.sv, cid, "restart");
    EXPECT_EQ(out["stdout"], "restarted by root\n");
    auto rows = service_rows(f.st());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message, "[" + name + "] api restart");
    EXPECT_EQ(rows[0].level, "success");
    EXPECT_EQ(rows[0].details, "restarted by root\n");

    state.write("docker/exit-restart", "1");
    out = servers::managed_action(f.st(), *f.sv, did, "restart");
    EXPECT_EQ(out["code"], 1);
    rows = service_rows(f.st());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].message, "[" + name + "] db restart");
    EXPECT_EQ(rows[0].level, "error");
    auto calls = state.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].runner, "root");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"restart", "db"}));
}
