// Throughput of write_remote_file and read_remote_file against OpenSSH's `sftp -b` to the same server
// (the test sshd of scripts/with-services.sh): one large file, then many 4 KiB files. Prints the times
// and the throughput ratios ours/sftp; goal: at least 0.8.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/proc.hpp"
#include "servers/remote_files.hpp"
#include "servers/ssh_session.hpp"
#include "test_server.hpp"

using namespace th;
using namespace std::chrono;
namespace fs = std::filesystem;

// Wall time of one call in seconds, on the steady clock so that a change of the system time cannot
// distort it. Whatever fn throws passes through and gives no time.
template <class F>
static double timed(F&& fn) {
    auto t0 = steady_clock::now();
    fn();
    return duration<double>(steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (!bench::have_test_server()) {
        std::fprintf(stderr, "no test sshd: run through scripts/with-services.sh\n");
        return 1;
    }
    using bench::env;
    const std::string host = env("THB_SSH_HOST"), port = env("THB_SSH_PORT"), user = env("THB_SSH_USER_KEY"),
                      key = env("THB_SSH_KEY_ED25519");
    auto session = bench::connect_key_user();

    // The server runs on this machine: its folder is made here and given to the login user.
    char tmpl[] = "/tmp/thb-bench-sftp-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why it is a writable array.
    fs::path dir = mkdtemp(tmpl);
    struct passwd* pw = getpwnam(user.c_str());
    for (auto sub : {"remote", "remote/many", "ref", "ref/many"}) fs::create_directories(dir / sub);
    // The top folder is given away too: mkdtemp makes it with access for its owner alone, so
    // another login user could not reach the folders below it. "local" is made afterwards and
    // stays with the user running the benchmark.
    for (auto sub : {"", "/remote", "/remote/many", "/ref", "/ref/many"})
        if (chown((dir.string() + sub).c_str(), pw->pw_uid, pw->pw_gid) != 0) return 1;
    fs::path local = dir / "local";
    fs::create_directories(local / "many");
    fs::create_directories(local / "back");

    // Pseudo-random bytes from a fixed seed: the same content on each run, and nothing that
    // compression could shrink. The size is a multiple of 8, so the loop leaves no tail unfilled.
    std::string big(mib * 1024 * 1024, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= big.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(big.data() + i, &v, 8);
    }
    std::ofstream(local / "big", std::ios::binary) << big;
    std::vector<std::string> small(files);
    for (int i = 0; i < files; ++i) {
        // Each small file is a 4096-byte slice of the big one; the modulus keeps the slice inside
        // it. With 1 MiB the offsets wrap at 1044480, so file 255 starts at 0 again; with 256 MiB,
        // 2000 files do not wrap.
        small[i] = big.substr(static_cast<size_t>(i) * 4096 % (big.size() - 4096), 4096);
        std::ofstream(local / "many" / std::to_string(i), std::ios::binary) << small[i];
    }

    // Written outside the timing, so that any cost of the first transfer on the session is not
    // charged to the large file.
    servers::write_remote_file(session, (dir / "remote/warm").string(), "warm");
    double w_big = timed([&] { servers::write_remote_file(session, (dir / "remote/big").string(), big); });
    // A short read would look like a fast one, so a wrong size ends the run at once.
    double r_big = timed([&] {
        if (servers::read_remote_file(session, (dir / "remote/big").string(), big.size()).size() != big.size())
            std::abort();
    });
    double w_many = timed([&] {
        for (int i = 0; i < files; ++i)
            servers::write_remote_file(session, (dir / "remote/many" / std::to_string(i)).string(), small[i]);
    });
    double r_many = timed([&] {
        for (int i = 0; i < files; ++i)
            servers::read_remote_file(session, (dir / "remote/many" / std::to_string(i)).string(), 4096);
    });

    // The reference: one sftp session per batch, like ours one connection.
    auto batch = [&](const std::string& name, const std::string& text) {
        // sftp takes its commands from a file. With -b it stops at the first failing transfer and
        // exits non-zero, so a partial batch is never timed as a full one. The time covers
        // starting the process and logging in as well.
        fs::path b = dir / name;
        std::ofstream(b) << text;
        std::vector<std::string> a = {"-q", "-b", b.string(), "-o", "StrictHostKeyChecking=no",
                                      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                      "-i", key, "-P", port, user + "@" + host};
        return timed([&] {
            ProcOutput o = run_with_timeout("sftp", a, std::nullopt, seconds(1800));
            if (o.code != 0) {
                std::fprintf(stderr, "sftp failed: %s\n", o.err.c_str());
                std::exit(1);
            }
        });
    };
    std::string ref = (dir / "ref").string(), loc = local.string();
    // If this takes 0.3 s and a batch 2.3 s, the transfer counts as 2.0 s. Our session was
    // connected before its own timings, so both sides are compared without the login.
    double base = batch("b0", "pwd\n");  // connecting and authenticating, taken off each batch below
    // The order matters: b2 fetches the file b1 stored, and b4 the files b3 stored.
    double sw_big = batch("b1", "put " + loc + "/big " + ref + "/big\n") - base;
    double sr_big = batch("b2", "get " + ref + "/big " + loc + "/back/big\n") - base;
    double sw_many = batch("b3", "put " + loc + "/many/* " + ref + "/many/\n") - base;
    double sr_many = batch("b4", "get " + ref + "/many/* " + loc + "/back/\n") - base;
    session->disconnect();
    fs::remove_all(dir);

    // Both sides move the same bytes, so the throughput ratio is the inverse ratio of the times:
    // ours 2.0 s against 1.8 s gives 0.90. The goal of 0.8 allows ours 1.25 times the time of
    // sftp.
    auto line = [](const char* what, double ours, double theirs) {
        std::printf("%-22s ours %.3f s, sftp -b %.3f s, throughput ratio %.2f (goal >= 0.8)\n", what, ours, theirs,
                    theirs / ours);
    };
    std::printf("sftp: %llu MiB file, %d files of 4 KiB\n", static_cast<unsigned long long>(mib), files);
    line("write large file", w_big, sw_big);
    line("read large file", r_big, sr_big);
    line("write small files", w_many, sw_many);
    line("read small files", r_many, sr_many);
    return 0;
}
