// project_detect_remote on the test sshd (the key user, sudo without a password) against one find over
// the same roots through the same session and the same sudo, in alternating rounds, on three servers:
// a plain one (the test server's pm2 hidden for the while: nobody installed it), one with pm2 installed
// but no daemon of the login user, and one where the login user's pm2 daemon runs (what a pm2 server
// costs: its listing waits for a node start). Prints each part of the detection on its own, both
// medians, the ratio detection/find of each and the remote commands one detection starts (counted in
// the test sshd's log); goal on the plain server: at most 2.
//   remote_detect_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/runtime.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"
#include "deploy/remote_scan.hpp"
#include "deploy/services.hpp"
#include "projects/store.hpp"
#include "servers/exec.hpp"
#include "servers/records.hpp"
#include "servers/session_cache.hpp"
#include "test_server.hpp"

using namespace th;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_of(const std::function<void()>& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The remote commands the test sshd started so far, read from its log (LogLevel DEBUG1 names each).
int commands_started() {
    std::ifstream in(bench::env("THB_SSHD_LOG"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("Starting session: command") != std::string::npos) ++n;
    return n;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The server's pm2 out of every remote PATH while it lives (the test server's programs are this run's
// own copies).
struct HiddenPm2 {
    fs::path bin, hidden;
    explicit HiddenPm2(const std::string& dir) {
        if (dir.empty() || !fs::exists(fs::path(dir) / "pm2")) return;
        bin = fs::path(dir) / "pm2";
        hidden = fs::path(dir) / ".pm2-hidden";
        fs::rename(bin, hidden);
    }
    ~HiddenPm2() {
        std::error_code ec;
        if (!bin.empty()) fs::rename(hidden, bin, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!bench::test_server_env()) return 1;
    char tmpl[] = "/tmp/thb-bench-detect-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    auto conn = open_database(dir / "tarnikhub.sqlite");
    migrate(*conn, app::migration_steps());
    auto st = std::make_shared<AppState>(std::move(conn), dir, false);
    servers::SessionCache sessions({}, platform::CredentialStore(std::chrono::seconds(10)));
    deploy::LinkHintCache cache;
    Dispatcher d{st};
    deploy::register_link_commands(d.registry(), sessions, cache);

    const Server s = bench::key_user_server();
    servers::ServerInput in;
    in.id = s.id;
    in.name = "bench";
    in.host = s.host;
    in.port = s.port;
    in.username = s.username;
    in.auth_type = "key";
    in.key_path = s.key_path;
    in.use_sudo = true;
    // A local project that names itself, as most do.
    fs::create_directories(dir / "shop");
    std::ofstream(dir / "shop" / "package.json") << "{\n  \"name\": \"bench-shop\"\n}\n";
    {
        auto db = st->db.lock();
        servers::upsert_server(*db, in);
        SQLite::Statement q(*db, "UPDATE servers SET host_fingerprint=?2 WHERE id=?1");
        q.bind(1, s.id);
        q.bind(2, s.host_fingerprint);
        q.exec();
        SQLite::Statement p(*db, "INSERT INTO projects (id,name,path,created_at,updated_at) VALUES ('p1','shop',?1,'x','x')");
        p.bind(1, (dir / "shop").string());
        p.exec();
        projects::pin_project(*db, "p1", s.id, "");
    }

    auto session = sessions.get_or_connect(*st, s.id);
    // The reference: the find of the detection over the same roots, nothing else.
    const std::string find =
        "find /var/www /srv /opt /home /root /usr/share/nginx /usr/local/apps /app /apps -maxdepth 4 "
        "\\( -name node_modules -o -name .git \\) -prune -o -type f \\( -name package.json -o -name composer.json "
        "-o -name Cargo.toml -o -name go.mod -o -name requirements.txt -o -name pyproject.toml -o -name Dockerfile "
        "-o -name index.html -o -name index.php \\) -print 2>/dev/null | head -n 5000; true";
    const auto limit = std::chrono::seconds(120);
    bool ok = true;
    auto detect = [&] {
        auto [good, v] = d.call("project_detect_remote", {{"projectId", "p1"}});
        if (!good) std::fprintf(stderr, "project_detect_remote failed: %s\n", v.dump().c_str());
        ok = ok && good;
    };
    // Interleaved rounds after a warm one (the session, the local hints, the server's caches).
    auto compare = [&](const char* server, bool main_row) {
        detect();
        servers::exec_as_root(session, find, limit);
        std::vector<double> ours, ref;
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(ms_of(detect));
            ref.push_back(ms_of([&] { servers::exec_as_root(session, find, limit); }));
        }
        double ratio = median(ours) / std::max(1.0, median(ref));
        const int before = commands_started();
        detect();
        std::printf("%s: project_detect_remote median %.0f ms (%d remote commands), one find median %.0f ms, ratio "
                    "%.2f, load %s\n",
                    server, median(ours), commands_started() - before, median(ref), ratio, load().c_str());
        std::fflush(stdout);
        return main_row ? ratio : 0.0;
    };
    double plain = 0;
    {
        HiddenPm2 hidden(bench::env("THB_SSH_STANDIN_BIN"));
        plain = compare("plain server (no pm2)", true);
        // Where the time of one detection goes: each of its remote commands alone.
        std::vector<deploy::RemoteCandidate> cand;
        double t_find = ms_of([&] {
            cand = deploy::parse_find_output(
                servers::exec_as_root(session, deploy::find_script(""), limit).stdout_text);
        });
        double t_identify = ms_of([&] { servers::exec_as_root(session, deploy::identify_script(cand), limit); });
        double t_check = ms_of([&] { servers::exec_as_root(session, deploy::check_script({}), limit); });
        double t_pm2 = ms_of([&] { deploy::list_pm2_processes(session, limit); });
        double t_true = ms_of([&] { servers::exec_as_root(session, "true", limit); });
        double t_scan = ms_of([&] {
            auto cmd = deploy::scan_command(session->server, session->sudo_password, deploy::find_script(""),
                                            deploy::check_script({}));
            servers::run_command_streamed(session, cmd.command, cmd.stdin_text, limit, [](std::string_view) {});
        });
        std::printf("parts alone on it, ms: find script %.0f, identify script %.0f, check script %.0f, pm2 listing "
                    "%.0f, an empty command as root %.0f; the scan command (all of them in one) %.0f\n",
                    t_find, t_identify, t_check, t_pm2, t_true, t_scan);
    }
    const bool have_pm2 = servers::exec(session, "command -v pm2", limit).code == 0;
    if (have_pm2) {
        // Root's daemon is shared by everything else on this machine: it is looked at, never touched.
        const bool root_daemon =
            servers::exec_as_root(session,
                                  R"(p=$(cat "${PM2_HOME:-$HOME/.pm2}/pm2.pid" 2>/dev/null) && kill -0 "$p" 2>/dev/null)",
                                  limit)
                .code == 0;
        std::printf("root's pm2 daemon runs on this machine: %s\n", root_daemon ? "yes (both rows below wait for it)" : "no");
        compare("pm2 installed, no daemon of the login user", false);
        // The daemon's home goes with it when this run made it, so a test run after the benchmark in the
        // same session meets the login user as it was.
        struct Daemon {
            std::shared_ptr<servers::SshSession> s;
            bool had_home;
            ~Daemon() {
                try {
                    servers::exec(s, had_home ? "pm2 kill >/dev/null 2>&1"
                                              : R"(pm2 kill >/dev/null 2>&1; rm -rf "${PM2_HOME:-$HOME/.pm2}")",
                                  std::chrono::seconds(60));
                } catch (...) {
                }
            }
        } daemon{session, servers::exec(session, R"(test -e "${PM2_HOME:-$HOME/.pm2}")", limit).code == 0};
        servers::exec(session, "pm2 ping >/dev/null 2>&1", limit);
        double t_pm2 = ms_of([&] { deploy::list_pm2_processes(session, limit); });
        compare("the login user's pm2 daemon running", false);
        std::printf("its pm2 listing alone %.0f ms\n", t_pm2);
    }
    sessions.disconnect_all();
    fs::remove_all(dir);
    if (!ok) return 1;
    std::printf("remote_detect ratio (plain server: detection / one find, medians of %d): %.2f (goal <= 2)\n", rounds,
                plain);
    return 0;
}
