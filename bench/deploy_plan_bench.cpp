// deploy_plan against rsync's checksum dry run. Both compare a local tree of mixed file sizes with its
// copy on the test sshd (scripts/with-services.sh) as the key user: once unchanged, once with a few
// hundred files changed. Rounds are interleaved; prints the median of each, the ratio plan/rsync
// (goal: at most 1) and the machine's load.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>
#include <string>

#include "app/runtime.hpp"
#include "core/db.hpp"
#include "core/ids.hpp"
#include "core/migrations.hpp"
#include "core/proc.hpp"
#include "test_server.hpp"
#include "core/state.hpp"
#include "deploy/services.hpp"
#include "projects/discovery.hpp"

using namespace th;
using namespace std::chrono;
namespace fs = std::filesystem;

using bench::env;

// The steady clock never jumps when the system time is adjusted, so a round cannot come out
// negative or skewed. The result keeps fractions of a millisecond.
static double time_ms(const std::function<void()>& fn) {
    auto t0 = steady_clock::now();
    fn();
    return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// Takes a copy because it sorts, which leaves the caller's samples in round order. With 5 rounds
// it returns v[2]; with 4 it averages v[1] and v[2].
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The first three fields are the 1, 5 and 15 minute load averages. If the file cannot be read the
// strings stay empty and the line is still printed.
static std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Opening the stream truncates an existing file, so calling this again on the same path replaces
// both content and size. The parent folder must already exist.
static void write_file(const fs::path& p, size_t size, std::mt19937_64& rng) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(p, std::ios::binary) << data;
}

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Root is needed to create the target under /srv and to hand it to the key user.
    if (!bench::test_server_env() || ::geteuid() != 0) {
        std::fprintf(stderr, "needs root and the test sshd: run through scripts/with-services.sh\n");
        return 1;
    }
    const std::string host = env("THB_SSH_HOST"), port = env("THB_SSH_PORT"), user = env("THB_SSH_USER_KEY"),
                      key = env("THB_SSH_KEY_ED25519");

    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/thb-bench-deploy-XXXXXX";
    fs::path work = ::mkdtemp(tmpl);
    fs::path local = work / "tree";
    // This folder is created directly on the local disk but deployed to over ssh, so the sshd must
    // see the same filesystem.
    fs::path remote = "/srv/thb-deploy-" + new_uuid().substr(0, 12);
    fs::create_directories(remote);
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw || ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) return 1;

    // Mostly small files, some medium, a few large, spread over nested folders.
    std::mt19937_64 rng(42);
    std::vector<fs::path> all;
    for (int i = 0; i < files; ++i) {
        // 50 and 7 share no factor, so the pairs cover 350 leaf folders; file 57 lands in d7/e1.
        fs::path dir = local / ("d" + std::to_string(i % 50)) / ("e" + std::to_string(i % 7));
        fs::create_directories(dir);
        // The fixed seed repeats the same tree for the same file count. About 70% of files get 200
        // to 4199 bytes, 27% get 8000 to 63999 and 3% get 100000 to 299999.
        int pick = static_cast<int>(rng() % 100);
        size_t size = pick < 70 ? 200 + rng() % 4000 : pick < 97 ? 8000 + rng() % 56000 : 100000 + rng() % 200000;
        all.push_back(dir / ("f" + std::to_string(i) + ".txt"));
        write_file(all.back(), size, rng);
    }

    int rc = 0;
    {
        auto st = std::make_shared<AppState>(open_database(work / "bench.sqlite"), work, false);
        migrate(st->db.lock().conn(), app::migration_steps());
        servers::SessionCache sessions;
        std::string server_id = new_uuid(), project_id;
        {
            // The lock ends with this inner block, before run_deploy is handed the same state.
            auto db = st->db.lock();
            SQLite::Statement q(*db,
                                "INSERT INTO servers (id,name,host,port,username,auth_type,key_path,use_sudo,"
                                "host_fingerprint,created_at) VALUES (?1,'bench',?2,?3,?4,'key',?5,0,?6,'')");
            q.bind(1, server_id);
            q.bind(2, host);
            q.bind(3, std::stoi(port));
            q.bind(4, user);
            q.bind(5, key);
            q.bind(6, bench::key_user_server().host_fingerprint);
            q.exec();
            projects::Project p = projects::insert_project(*db, {"bench", local.string(), {}, "unknown", {}, false});
            p.deploy = DeployConfig{server_id, remote.string(), "", {}, {}, {}, true};
            project_id = projects::update_project(*db, p).id;
        }
        // The final true asks for a plan without applying it. Every round must find the same
        // differences, so nothing may be uploaded here.
        auto plan = [&] { return deploy::run_deploy(*st, sessions, project_id, new_uuid(), true); };
        deploy::DeployPlan first;
        try {
            // The one real deploy, with false, fills the remote folder. Without it the unchanged
            // case could not expect zero uploads.
            first = deploy::run_deploy(*st, sessions, project_id, new_uuid(), false);
        } catch (const AppError& e) {
            std::fprintf(stderr, "the first deploy failed: %s\n", e.display().c_str());
            return 1;
        }
        std::printf("deployed %zu files (%.1f MB) once\n", first.upload.size(), first.upload_bytes / 1e6);

        // -c compares contents instead of size and time, and -n keeps rsync from writing. The
        // slash after the local path compares the tree's contents, not a folder named tree inside
        // the target.
        std::vector<std::string> rsync = {"-n", "-c", "-r", "--delete", "-e",
                                          "ssh -i " + key + " -p " + port +
                                              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                              " -o LogLevel=ERROR -o BatchMode=yes",
                                          local.string() + "/", user + "@" + host + ":" + remote.string() + "/"};
        auto run_rsync = [&] {
            ProcOutput o = run_with_timeout("rsync", rsync, std::nullopt, minutes(10));
            // A failure marks the whole run as failed through rc, but the remaining rounds still
            // go on.
            if (o.code != 0) {
                std::fprintf(stderr, "rsync failed: %s\n", o.err.c_str());
                rc = 1;
            }
        };
        // Alternating the two tools in each round spreads drifting machine load over both. Only
        // the upload count of the last round is kept for the check.
        auto measure = [&](const char* label, size_t want_upload) {
            size_t got = 0;
            std::vector<double> ours, ref;
            for (int i = 0; i < rounds; ++i) {
                ours.push_back(time_ms([&] { got = plan().upload.size(); }));
                ref.push_back(time_ms(run_rsync));
            }
            // A wrong count means the plan missed or invented changes, so its timing proves
            // nothing and the exit code becomes 1. A ratio above the goal does not change the exit
            // code.
            if (got != want_upload) {
                std::fprintf(stderr, "%s: plan has %zu uploads, expected %zu\n", label, got, want_upload);
                rc = 1;
            }
            std::printf("%s: deploy_plan %.0f ms, rsync -n -c -r %.0f ms (medians of %d interleaved), ratio %.2f "
                        "(goal <= 1), load %s\n",
                        label, median(ours), median(ref), rounds, median(ours) / median(ref), load().c_str());
            std::fflush(stdout);
        };
        measure("unchanged", 0);
        size_t changed = 0;
        // Rewrites every 33rd file: indexes 0, 33 and so on up to 9999 give 304 files out of
        // 10000. The generator continues from its earlier state, so the new contents differ from
        // the deployed ones.
        for (size_t i = 0; i < all.size(); i += 33, ++changed) write_file(all[i], 300 + rng() % 4000, rng);
        measure("a few hundred changed", changed);
        sessions.disconnect_server(server_id);
    }
    std::error_code ec;
    // The error_code overloads do not throw, so a failed cleanup leaves the benchmark's exit code
    // as it was.
    fs::remove_all(remote, ec);
    fs::remove_all(work, ec);
    return rc;
}
