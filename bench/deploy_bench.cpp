// Deploys and transfers against the tools a user would otherwise run, all to the test sshd as its key
// user (scripts/with-services.sh): a first deploy of a generated 10,000-file tree and of a real tree
// (a copy of /usr/include and three files of 30-50 MB) against `rsync -a`, each on a new connection
// as rsync makes one; a deploy of 2,000 small files against `sftp put -r`, a deploy of one large file
// against `sftp put`, and 2,000 sync_transfer downloads against `sftp get -r`. Rounds are interleaved
// (ours, theirs, ours ...) and each figure is the median; the load of the machine is printed with
// them, and for the first deploys where our time went, from the runs' own progress events. The first
// deploys through sudo (2,000 files of 10 kB, the generated tree and the real one, into a folder only
// root may write) go against rsync run through sudo on the server; the real tree through sudo also
// through the program itself, started fresh on a data folder that knows the server and the project
// and asked as the page asks: from `deploy_run` to its "done", what the user waits for. So too, direct
// and through sudo, 20,000 files of 200 bytes in 100 folders and a copy of the project's installed
// packages (BENCH_NODE_MODULES), where the cost of each file outweighs that of its bytes; and so the
// redeploys users run most, of the generated tree with 1% of its files changed and of 60,000 tiny
// files unchanged, each against rsync -a on a new connection into what the last run left. Root's own
// login deploys 2,000 folders of one file each against rsync as root.
#include <httplib.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/migrations.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "deploy/services.hpp"
#include "lib/served.hpp"
#include "projects/discovery.hpp"
#include "test_server.hpp"

using namespace th;
using namespace std::chrono;
namespace fs = std::filesystem;

using bench::env;

namespace {

double seconds_of(const std::function<void()>& fn) {
    auto t0 = steady_clock::now();
    fn();
    return duration<double>(steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void fill(std::string& data, std::mt19937_64& rng) {
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void run_tool(const std::string& tool, const std::vector<std::string>& args) {
    ProcOutput o = run_with_timeout(tool, args, std::nullopt, minutes(30));
    if (o.code != 0) die(tool + " failed: " + o.err);
}

struct Rig {
    bench::TestServerEnv srv;
    fs::path work;
    passwd pw{};
    std::shared_ptr<AppState> st;
    servers::SessionCache sessions;
    std::string server_id = new_uuid();
    // The same user through sudo (it needs no password there): for folders that only root may write.
    std::string sudo_server_id = new_uuid();
    // Root's own login with the same key, as many servers give.
    std::string root_server_id = new_uuid();
    std::vector<std::string> ssh_opts;
    int listener = 0;

    // When each step of a run began, from its progress events: the connection, the plan, the first
    // file in place and the end.
    struct Steps {
        steady_clock::time_point connect, plan, upload, end;
    };
    std::mutex mu;
    std::map<std::string, Steps> steps;
    void note(const std::string& id, const std::string& phase) {
        const auto now = steady_clock::now();
        std::lock_guard lk(mu);
        Steps& s = steps[id];
        if (phase == "connect") s.connect = now;
        if (phase == "plan") s.plan = now;
        if (phase == "upload" && s.upload == steady_clock::time_point{}) s.upload = now;
        if (phase == "done" || phase == "failed") s.end = now;
    }

    explicit Rig(bench::TestServerEnv s) : srv(std::move(s)) {
        char tmpl[] = "/tmp/thb-bench-deploy-XXXXXX";
        work = ::mkdtemp(tmpl);
        ::chmod(work.c_str(), 0755);
        struct passwd* p = ::getpwnam(srv.user.c_str());
        if (!p) die("no key user");
        pw = *p;
        st = std::make_shared<AppState>(open_database(work / "bench.sqlite"), work, false);
        migrate(st->db.lock().conn(), app::migration_steps());
        add_servers(*st->db.lock());
        listener = st->events.subscribe([this](const std::string& name, const Json& p, const std::optional<std::string>&) {
            if (name == "deploy-progress") note(p["deployId"].get<std::string>(), p["phase"].get<std::string>());
        });
        ssh_opts = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                    "-o", "BatchMode=yes", "-i", srv.key};
    }
    // The key user's server, direct and through sudo, and root's.
    void add_servers(SQLite::Database& db) const {
        for (const auto& [id, user, sudo] : {std::tuple{server_id, srv.user, 0}, std::tuple{sudo_server_id, srv.user, 1},
                                             std::tuple{root_server_id, std::string("root"), 0}}) {
            SQLite::Statement q(db,
                                "INSERT INTO servers (id,name,host,port,username,auth_type,key_path,use_sudo,"
                                "host_fingerprint,created_at) VALUES (?1,'bench',?2,?3,?4,'key',?5,?6,?7,'')");
            q.bind(1, id);
            q.bind(2, srv.host);
            q.bind(3, std::stoi(srv.port));
            q.bind(4, user);
            q.bind(5, srv.key);
            q.bind(6, sudo);
            q.bind(7, bench::key_user_server().host_fingerprint);
            q.exec();
        }
    }
    ~Rig() {
        st->events.unsubscribe(listener);
        sessions.disconnect_server(server_id);
        sessions.disconnect_server(sudo_server_id);
        sessions.disconnect_server(root_server_id);
        std::error_code ec;
        fs::remove_all(work, ec);
    }

    // An empty folder the key user owns.
    fs::path fresh(const std::string& name) {
        fs::path p = work / name;
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::create_directories(p);
        if (::chown(p.c_str(), pw.pw_uid, pw.pw_gid) != 0) die("chown failed");
        return p;
    }

    // An empty folder only root may write.
    fs::path fresh_root(const std::string& name) {
        fs::path p = work / name;
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::create_directories(p);
        ::chmod(p.c_str(), 0755);
        return p;
    }

    // One project a folder: a later row deploying the same folder sets new settings on it.
    std::string project(const fs::path& local, const fs::path& remote, bool through_sudo = false, bool as_root = false) {
        auto db = st->db.lock();
        SQLite::Statement known(*db, "SELECT id FROM projects WHERE path=?1");
        known.bind(1, local.string());
        projects::Project p = known.executeStep()
                                  ? projects::get_project(*db, known.getColumn(0).getString())
                                  : projects::insert_project(*db, {"bench", local.string(), {}, "unknown", {}, false});
        p.deploy = DeployConfig{as_root ? root_server_id : through_sudo ? sudo_server_id : server_id, remote.string(), "", {}, {}, {}, false};
        return projects::update_project(*db, p).id;
    }

    // The medians of where the time of these runs went: the connection, the run's start (from its
    // plan event to the first file in place: the listing, the checks, the folders and the placer's
    // start), and the files; a run that uploads nothing has only its plan after the connection.
    void print_steps(const std::vector<std::string>& ids) {
        std::vector<double> session, plan, uploads;
        auto secs = [](steady_clock::time_point a, steady_clock::time_point b) { return duration<double>(b - a).count(); };
        bool none = false;
        {
            std::lock_guard lk(mu);
            for (const auto& id : ids) {
                const Steps& s = steps[id];
                none = s.upload == steady_clock::time_point{};
                session.push_back(secs(s.connect, s.plan));
                plan.push_back(secs(s.plan, none ? s.end : s.upload));
                uploads.push_back(none ? 0 : secs(s.upload, s.end));
            }
        }
        if (ids.empty()) return;
        if (none)
            std::printf("    connection %.3f s, plan to done (nothing to upload) %.3f s, load %s\n", median(session),
                        median(plan), load().c_str());
        else
            std::printf("    connection %.3f s, plan to the first file in place %.3f s, first to last file %.3f s, load %s\n",
                        median(session), median(plan), median(uploads), load().c_str());
        std::fflush(stdout);
    }

    std::string deploy(const std::string& project_id, size_t want) {
        std::string id = new_uuid();
        auto p = deploy::run_deploy(*st, sessions, project_id, id, false);
        if (p.upload.size() != want) die("deploy uploaded " + std::to_string(p.upload.size()));
        return id;
    }

    std::vector<std::string> sftp_args(const fs::path& batch) {
        std::vector<std::string> a = {"-q", "-b", batch.string(), "-P", srv.port};
        a.insert(a.end(), ssh_opts.begin(), ssh_opts.end());
        a.push_back(srv.user + "@" + srv.host);
        return a;
    }
    void sftp(const std::string& commands) {
        fs::path b = work / "batch";
        std::ofstream(b) << commands;
        run_tool("sftp", sftp_args(b));
    }
};

// The program as a user has it: a new process on a data folder of its own (a copy of `seed`, which
// knows the server and the project), asked through its headless bridge and heard through the page's
// event stream, as the page asks and hears. The stream is open before a deploy is asked for.
class FreshProgram {
  public:
    FreshProgram(const fs::path& exe, const fs::path& seed, Rig& rig) : rig_(rig) {
        if (!srv_.start(exe.string(), {}, [&](const fs::path& data) { fs::copy_file(seed, data / "tarnikhub.sqlite"); }))
            die("the program did not start");
        auth_ = {{"Authorization", "Bearer " + srv_.token}};
        events_ = std::thread([this] { listen(); });
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, minutes(2), [&] { return connected_ || ended_; }) || !connected_)
            die("the program's event stream did not open");
    }
    ~FreshProgram() {
        ::kill(srv_.pid, SIGKILL);
        events_.join();
    }

    // Runs one deploy of `want` files as the page does; gives the seconds from asking to its "done",
    // and its id.
    std::pair<double, std::string> deploy(const std::string& project_id, size_t want) {
        httplib::Client c("127.0.0.1", srv_.port);
        c.set_read_timeout(120);
        cpu0_ = cpu();
        const auto t0 = steady_clock::now();
        auto r = c.Post("/ipc/deploy_run", auth_, Json{{"projectId", project_id}}.dump(), "application/json");
        if (!r || r->status != 200) die("deploy_run failed: " + (r ? r->body : httplib::to_string(r.error())));
        const std::string id = Json::parse(r->body).get<std::string>();
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, minutes(30), [&] { return ends_.count(id) || ended_; }) || !ends_.count(id))
            die("the program's event stream ended before the deploy did");
        const auto [end, phase, message] = ends_[id];
        if (phase != "done") die("the deploy failed: " + message);
        if (message.rfind(std::to_string(want) + " uploaded,", 0) != 0) die("the deploy ended: " + message);
        cpu1_ = cpu();
        return {duration<double>(end - t0).count(), id};
    }
    // The program's processor seconds (user and system) over the last deploy.
    double deploy_cpu() const { return cpu1_ - cpu0_; }

  private:
    double cpu() const {
        std::ifstream in("/proc/" + std::to_string(srv_.pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // Past the state (3rd field) up to utime and stime (14th and 15th).
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    void listen() {
        httplib::Client c("127.0.0.1", srv_.port);
        c.set_read_timeout(3600);
        std::string buf;
        c.Get("/events?window=main", auth_, [&](const char* data, size_t n) {
            buf.append(data, n);
            for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) frame(buf.substr(0, end));
            return true;
        });
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    void frame(const std::string& f) {
        if (f.rfind(": connected", 0) == 0) {
            std::lock_guard lk(mu_);
            connected_ = true;
            cv_.notify_all();
            return;
        }
        if (f.rfind("event: deploy-progress\ndata: ", 0) != 0) return;
        const Json p = Json::parse(f.substr(f.find('\n') + 7));
        const std::string id = p["deployId"].get<std::string>(), phase = p["phase"].get<std::string>();
        rig_.note(id, phase);
        if (phase != "done" && phase != "failed") return;
        std::lock_guard lk(mu_);
        ends_[id] = {steady_clock::now(), phase, p.value("message", "")};
        cv_.notify_all();
    }

    Rig& rig_;
    BenchServer srv_;
    httplib::Headers auth_;
    std::thread events_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false, ended_ = false;
    std::map<std::string, std::tuple<steady_clock::time_point, std::string, std::string>> ends_;
    double cpu0_ = 0, cpu1_ = 0;
};

// BENCH_ROWS (words, e.g. "downloads") keeps only the rows whose title holds one of them; words
// joined by "+" ("sudo+real") ask for a title that holds all of them.
bool wanted(const char* row) {
    const std::string only = env("BENCH_ROWS");
    if (only.empty()) return true;
    const std::string title(row);
    std::istringstream words(only);
    for (std::string w; words >> w;) {
        bool all = true;
        for (size_t at = 0; all && at <= w.size();) {
            const size_t plus = std::min(w.find('+', at), w.size());
            all = title.find(w.substr(at, plus - at)) != std::string::npos;
            at = plus + 1;
        }
        if (all) return true;
    }
    return false;
}

// Processor seconds (user and system) of this process, or of its children that have ended.
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// The processor time of each side on this end: this process, or the reference tool with the ssh it
// starts; the server's share is not counted.
struct Cpu {
    std::vector<double> ours, theirs;
};

// Interleaved rounds of both, each into a fresh target; prints the medians and the ratio, and with
// `cpu` the processor time of each. `ready`, untimed, comes between the preparation and our run; with
// `our_cpu` our processor time is what it gives for the round just run, not this process's.
void compare(const char* row, const char* ref_name, int rounds, double goal, const std::function<void()>& prepare,
             const std::function<void()>& ours, const std::function<void()>& theirs, Cpu* cpu = nullptr,
             const std::function<void()>& ready = {}, const std::function<double()>& our_cpu = {}) {
    if (!wanted(row)) return;
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        if (ready) ready();
        double c0 = cpu_seconds(RUSAGE_SELF);
        a.push_back(seconds_of(ours));
        double c1 = our_cpu ? c0 + our_cpu() : cpu_seconds(RUSAGE_SELF);
        prepare();
        double t0 = cpu_seconds(RUSAGE_CHILDREN);
        b.push_back(seconds_of(theirs));
        double t1 = cpu_seconds(RUSAGE_CHILDREN);
        if (cpu) {
            cpu->ours.push_back(c1 - c0);
            cpu->theirs.push_back(t1 - t0);
        }
    }
    double ma = median(a), mb = median(b);
    std::printf("%-48s ours %.3f s, %s %.3f s, ratio %.2f (goal <= %.1f), load %s\n", row, ma, ref_name, mb, ma / mb,
                goal, load().c_str());
    if (cpu)
        std::printf("    processor time on this end: ours %.2f s, %s with its ssh %.2f s\n", median(cpu->ours),
                    ref_name, median(cpu->theirs));
    std::fflush(stdout);
}

}  // namespace

int bench_main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int tree_files = argc > 2 ? std::atoi(argv[2]) : 10000;
    const uint64_t big_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
    const int small_files = argc > 4 ? std::atoi(argv[4]) : 2000;
    auto srv = bench::test_server_env();
    if (!srv) return 1;
    if (::geteuid() != 0) die("needs root: the targets are made for the key user");
    Rig rig(*srv);
    std::mt19937_64 rng(42);
    const std::string remote = rig.srv.user + "@" + rig.srv.host;
    std::string ssh = "ssh -p " + rig.srv.port;
    for (const auto& o : rig.ssh_opts) ssh += " " + o;

    // A tree of about 24 KB a file on average over nested folders.
    fs::path tree = rig.work / "tree";
    uint64_t tree_bytes = 0;
    for (int i = 0; i < tree_files; ++i) {
        fs::path dir = tree / ("d" + std::to_string(i % 40)) / ("e" + std::to_string(i % 9));
        fs::create_directories(dir);
        int pick = static_cast<int>(rng() % 100);
        std::string data(pick < 60 ? 1000 + rng() % 8000 : pick < 95 ? 10000 + rng() % 60000 : 100000 + rng() % 180000, '\0');
        fill(data, rng);
        tree_bytes += data.size();
        std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << data;
    }
    fs::path small = rig.work / "small";
    fs::create_directories(small);
    for (int i = 0; i < small_files; ++i) {
        // Text: sync_transfer refuses binary files.
        std::string data(2000 + rng() % 3000, '\0');
        for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
        std::ofstream(small / ("s" + std::to_string(i)), std::ios::binary) << data;
    }
    fs::path big = rig.work / "big";
    fs::create_directories(big);
    {
        std::string data(big_mib * 1024 * 1024, '\0');
        fill(data, rng);
        std::ofstream(big / "blob", std::ios::binary) << data;
    }
    std::printf("deploys to the test sshd: %d files (%.0f MB), %d small files, one %llu MiB file; %d rounds%s\n",
                tree_files, tree_bytes / 1e6, small_files, static_cast<unsigned long long>(big_mib), rounds,
                env("BENCH_BUSY").empty() ? "" : ("; busy: " + env("BENCH_BUSY")).c_str());

    fs::path target = rig.work / "target";
    auto fresh = [&] { rig.fresh("target"); };
    // A first deploy as a user's first after starting the program: the connection is opened inside
    // the timed run, as rsync opens its own. Both go to an empty folder each round.
    const bool busy = !env("BENCH_BUSY").empty();
    const double first_goal = busy ? 1.5 : 1.0;
    auto first_deploy = [&](const char* row, const fs::path& local) {
        if (!wanted(row)) return;
        const size_t files = deploy::walk_local_files(local, {}).size();
        std::string project = rig.project(local, target);
        std::vector<std::string> ids;
        Cpu cpu;
        compare(row, "rsync -a", rounds, first_goal,
                [&] {
                    rig.sessions.disconnect_server(rig.server_id);
                    fresh();
                },
                [&] { ids.push_back(rig.deploy(project, files)); },
                [&] { run_tool("rsync", {"-a", "-e", ssh, local.string() + "/", remote + ":" + target.string() + "/"}); },
                &cpu);
        rig.print_steps(ids);
    };
    first_deploy("first deploy of the generated tree, new session", tree);

    // The same through sudo into a folder only root may write, against rsync run by sudo on the
    // server; both open a new connection each round.
    auto first_sudo_deploy = [&](const char* row, const fs::path& local, double goal) {
        if (!wanted(row)) return;
        const size_t files = deploy::walk_local_files(local, {}).size();
        std::string project = rig.project(local, target, true);
        std::vector<std::string> ids;
        Cpu cpu;
        compare(row, "rsync -a via sudo", rounds, goal,
                [&] {
                    rig.sessions.disconnect_server(rig.sudo_server_id);
                    rig.fresh_root("target");
                },
                [&] { ids.push_back(rig.deploy(project, files)); },
                [&] {
                    run_tool("rsync", {"-a", "--rsync-path=sudo -n rsync", "-e", ssh, local.string() + "/",
                                       remote + ":" + target.string() + "/"});
                },
                &cpu);
        rig.print_steps(ids);
    };
    // A first deploy through the program itself, started fresh for each round (not timed) on a data
    // folder that knows the server and this project: from `deploy_run` to its "done", as the user
    // waits, against rsync (through sudo on the server when `through_sudo`) on a new connection.
    const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "tarnikhub";
    // `change`, when given, makes each round a redeploy: the target keeps what the last run sent, and
    // `change` (untimed, before each side's run) makes the local tree differ from it by `want` files.
    auto fresh_deploy = [&](const char* row, const fs::path& local, bool through_sudo, double goal,
                            const std::function<void()>& change = {}, size_t want = 0) {
        if (!wanted(row)) return;
        const size_t files = change ? want : deploy::walk_local_files(local, {}).size();
        const fs::path seed = rig.work / "fresh-seed.sqlite";
        std::error_code ec;
        fs::remove(seed, ec);
        std::string project;
        {
            auto db = open_database(seed);
            migrate(*db, app::migration_steps());
            rig.add_servers(*db);
            projects::Project p = projects::insert_project(*db, {"bench", local.string(), {}, "unknown", {}, false});
            p.deploy = DeployConfig{through_sudo ? rig.sudo_server_id : rig.server_id, target.string(), "", {}, {}, {}, false};
            project = projects::update_project(*db, p).id;
        }
        std::vector<std::string> rsync = {"-a"};
        if (through_sudo) rsync.push_back("--rsync-path=sudo -n rsync");
        for (const auto& a : {std::string("-e"), ssh, local.string() + "/", remote + ":" + target.string() + "/"})
            rsync.push_back(a);
        std::unique_ptr<FreshProgram> program;
        std::vector<std::string> ids;
        Cpu cpu;
        if (change) {
            // What the first deploy left, as rsync leaves it.
            if (through_sudo)
                rig.fresh_root("target");
            else
                rig.fresh("target");
            run_tool("rsync", rsync);
        }
        compare(row, through_sudo ? "rsync -a via sudo" : "rsync -a", rounds, goal,
                [&] {
                    program.reset();
                    if (change)
                        change();
                    else if (through_sudo)
                        rig.fresh_root("target");
                    else
                        rig.fresh("target");
                },
                [&] {
                    auto [secs, id] = program->deploy(project, files);
                    ids.push_back(id);
                },
                [&] { run_tool("rsync", rsync); }, &cpu, [&] { program = std::make_unique<FreshProgram>(exe, seed, rig); },
                [&] { return program->deploy_cpu(); });
        program.reset();
        rig.print_steps(ids);
    };
    const char* sudo_small_row = "first deploy through sudo of 2,000 files of 10 kB";
    if (wanted(sudo_small_row)) {
        fs::path tenk = rig.work / "tenk";
        fs::create_directories(tenk);
        for (int i = 0; i < 2000; ++i) {
            std::string data(10240, '\0');
            fill(data, rng);
            std::ofstream(tenk / fmt::format("page-{:04}.html", i), std::ios::binary) << data;
        }
        first_sudo_deploy(sudo_small_row, tenk, 3.0);
    }
    first_sudo_deploy("first deploy through sudo of the generated tree", tree, 1.5);

    // Root's own login, of a project whose every file has a folder of its own, against rsync as root;
    // both open a new connection each round.
    const char* root_leaves_row = "first deploy as root of 2,000 folders of one file each";
    if (wanted(root_leaves_row)) {
        fs::path leaves = rig.work / "leaves";
        for (int i = 0; i < 2000; ++i) {
            fs::create_directories(leaves / fmt::format("d{:04}", i));
            std::ofstream(leaves / fmt::format("d{:04}/index.html", i)) << i << "\n";
        }
        std::string project = rig.project(leaves, target, false, true);
        std::vector<std::string> ids;
        Cpu cpu;
        compare(root_leaves_row, "rsync -a as root", rounds, 1.5,
                [&] {
                    rig.sessions.disconnect_server(rig.root_server_id);
                    rig.fresh_root("target");
                },
                [&] { ids.push_back(rig.deploy(project, 2000)); },
                [&] { run_tool("rsync", {"-a", "-e", ssh, leaves.string() + "/", "root@" + rig.srv.host + ":" + target.string() + "/"}); },
                &cpu);
        rig.print_steps(ids);
    }
    const char* real_row = "first deploy of the real tree, new session";
    const char* real_sudo_row = "first deploy through sudo of the real tree";
    const char* fresh_row = "first deploy through sudo of the real tree, the program started fresh";
    if (wanted(real_row) || wanted(real_sudo_row) || wanted(fresh_row)) {
        // What a project's folder holds: many small headers in many folders, and a few large files.
        fs::path real = rig.work / "real";
        const std::string source = env("BENCH_REAL").empty() ? "/usr/include" : env("BENCH_REAL");
        fs::create_directories(real);
        run_tool("cp", {"-a", source, (real / "include").string()});
        for (int mb : {30, 40, 50}) {
            std::string data(size_t(mb) << 20, '\0');
            fill(data, rng);
            std::ofstream(real / fmt::format("asset-{}.bin", mb), std::ios::binary) << data;
        }
        first_deploy(real_row, real);
        // Its many small folders, each entered and checked by root.
        first_sudo_deploy(real_sudo_row, real, 1.5);

        // The same through the program itself, started fresh for each round (not timed): its event
        // stream, its own threads and its first connection, as the user waits for them.
        fresh_deploy(fresh_row, real, true, 1.5);
    }

    // `count` files of 200 random bytes spread over `folders` folders of `root`.
    auto tiny_files = [&](const fs::path& root, int count, int folders) {
        for (int i = 0; i < count; ++i) {
            fs::path dir = root / fmt::format("dir-{:03}", i % folders);
            fs::create_directories(dir);
            std::string data(200, '\0');
            fill(data, rng);
            std::ofstream(dir / fmt::format("file-{:05}.txt", i), std::ios::binary) << data;
        }
        return root;
    };

    // Many tiny files, as a vendored folder holds: what each file costs, more than its bytes.
    const char* tiny_row = "first deploy of 20,000 tiny files, the program started fresh";
    const char* tiny_sudo_row = "first deploy through sudo of 20,000 tiny files, the program started fresh";
    if (wanted(tiny_row) || wanted(tiny_sudo_row)) {
        const fs::path tiny = tiny_files(rig.work / "tiny", 20000, 100);
        fresh_deploy(tiny_row, tiny, false, first_goal);
        fresh_deploy(tiny_sudo_row, tiny, true, first_goal);
    }

    // Redeploys, the deploys users run most: a few files changed since the last one, or none. The
    // target holds the last deploy; both tools find what differs on a new connection each round.
    const char* changed_row = "redeploy of the generated tree with 1% changed, the program started fresh";
    if (wanted(changed_row)) {
        // 1% of the files, each switched between two contents of its own size before every run.
        std::vector<fs::path> some;
        for (const auto& e : fs::recursive_directory_iterator(tree))
            if (e.is_regular_file() && std::hash<std::string>()(e.path().filename().string()) % 100 == 0)
                some.push_back(e.path());
        bool flip = false;
        // The state the target starts from: no file's first byte is what the first change writes.
        for (const auto& f : some) {
            std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
            io.put('B');
        }
        auto change = [&] {
            flip = !flip;
            for (const auto& f : some) {
                {
                    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
                    io.seekp(0);
                    io.put(flip ? 'A' : 'B');
                }
                // rsync looks for changes by size and time, and a file changed in the second that the
                // last run wrote its copy would look the same to it.
                fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(flip ? 2 : 3));
            }
        };
        fresh_deploy(changed_row, tree, false, 1.2, change, some.size());
    }
    const char* unchanged_row = "redeploy of 60,000 unchanged tiny files, the program started fresh";
    if (wanted(unchanged_row)) {
        const fs::path many = tiny_files(rig.work / "many", 60000, 300);
        fresh_deploy(unchanged_row, many, false, 1.2, [] {}, 0);
        std::error_code ec;
        fs::remove_all(many, ec);
    }

    // A copy of this project's own installed packages (BENCH_NODE_MODULES), links and all, without
    // what the deploy leaves out by its built-in excludes, so that both tools send the same files.
    const char* modules_row = "first deploy of node_modules, the program started fresh";
    const char* modules_sudo_row = "first deploy through sudo of node_modules, the program started fresh";
    if ((wanted(modules_row) || wanted(modules_sudo_row)) && !env("BENCH_NODE_MODULES").empty()) {
        fs::path modules = rig.work / "modules";
        run_tool("cp", {"-a", env("BENCH_NODE_MODULES"), modules.string()});
        run_tool("find", {modules.string(), "-mindepth", "1", "(", "-name", ".git", "-o", "-name", "node_modules", "-o",
                          "-name", "target", "-o", "-name", ".DS_Store", "-o", "-name", "Thumbs.db", "-o", "-name",
                          ".idea", "-o", "-name", ".vscode", ")", "-prune", "-exec", "rm", "-rf", "{}", "+"});
        fresh_deploy(modules_row, modules, false, first_goal);
        fresh_deploy(modules_sudo_row, modules, true, first_goal);
    }

    std::string small_project = rig.project(small, target);
    compare("deploy of the small files", "sftp put -r", rounds, 1.5, fresh,
            [&] { rig.deploy(small_project, small_files); },
            [&] { rig.sftp("put -r " + small.string() + "/* " + target.string() + "/\n"); });

    std::string big_project = rig.project(big, target);
    compare("deploy of one large file", "sftp put", rounds, 1.0, fresh, [&] { rig.deploy(big_project, 1); },
            [&] { rig.sftp("put " + (big / "blob").string() + " " + target.string() + "/blob\n"); });

    // Downloads: the small files wait on the server; each call copies one into a project.
    fs::path source = rig.fresh("source");
    run_tool("cp", {"-a", small.string() + "/.", source.string()});
    run_tool("chown", {"-R", rig.srv.user, source.string()});
    fs::path into = rig.work / "into";
    std::string into_project;
    {
        fs::create_directories(into);
        auto db = rig.st->db.lock();
        into_project = projects::insert_project(*db, {"into", into.string(), {}, "unknown", {}, false}).id;
    }
    auto empty_into = [&] {
        std::error_code ec;
        fs::remove_all(into, ec);
        fs::create_directories(into);
    };
    // As the page asks: each call through the dispatcher, which runs it as a long run.
    Dispatcher d{rig.st};
    servers::register_commands(d.registry(), rig.sessions);
    compare("sync_transfer downloads of the small files", "sftp get -r", rounds, 2.0, empty_into,
            [&] {
                for (int i = 0; i < small_files; ++i) {
                    std::string name = "s" + std::to_string(i);
                    auto [ok, v] = d.call("sync_transfer", {{"serverId", rig.server_id},
                                                            {"remotePath", (source / name).string()},
                                                            {"projectId", into_project},
                                                            {"path", name},
                                                            {"direction", "download"}});
                    if (!ok) die("sync_transfer failed: " + v.dump());
                }
            },
            [&] { rig.sftp("get -r " + source.string() + "/* " + into.string() + "/\n"); });
    // The same work called directly: what the command path adds is the difference.
    compare("downloads of the small files, no command path", "sftp get -r", rounds, 2.0, empty_into,
            [&] {
                for (int i = 0; i < small_files; ++i) {
                    std::string name = "s" + std::to_string(i);
                    servers::sync_transfer(*rig.st, rig.sessions,
                                           {rig.server_id, (source / name).string(), into_project, name}, "download");
                }
            },
            [&] { rig.sftp("get -r " + source.string() + "/* " + into.string() + "/\n"); });
    return 0;
}

int main(int argc, char** argv) {
    try {
        return bench_main(argc, argv);
    } catch (const AppError& e) {
        die("failed: " + e.display());
    }
}
