// A command round trip on a cached SSH session against `ssh` over an open ControlMaster connection to
// the same server (the test sshd of scripts/with-services.sh). Prints both times and the ratio
// session/ssh; goal: at most 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/proc.hpp"
#include "servers/exec.hpp"
#include "servers/ssh_session.hpp"
#include "test_server.hpp"

using namespace th;
using namespace std::chrono;

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    auto srv = bench::test_server_env();
    if (!srv) return 1;
    const std::string &host = srv->host, &port = srv->port, &user = srv->user, &key = srv->key;
    auto session = bench::connect_key_user();
    // The first command runs outside the timing, so a one-time cost of the new session does not
    // count.
    servers::exec(session, "true", seconds(10));  // warm
    auto t0 = steady_clock::now();
    for (int i = 0; i < rounds; ++i) servers::exec(session, "true", seconds(10));
    // The mean per command: 300 rounds in 600 ms give 2 ms.
    double ours = duration<double, std::milli>(steady_clock::now() - t0).count() / rounds;

    char tmpl[] = "/tmp/thb-bench-ssh-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string ctl = dir + "/cm";
    // The master and its clients find each other through the same ControlPath, so it belongs to
    // the shared options. BatchMode makes ssh fail instead of waiting for a typed password.
    std::vector<std::string> common = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                       "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-i", key, "-p", port,
                                       "-o", "ControlPath=" + ctl};
    // The shared options come first because ssh takes what follows the destination as the remote
    // command.
    auto args = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // -M makes this ssh the master, -N runs no remote command, and -f sends it to the background
    // once it has logged in, so the call returns while the connection stays open.
    ProcOutput m = run_with_timeout("ssh", args({"-M", "-N", "-f", user + "@" + host}), std::nullopt, seconds(20));
    if (m.code != 0) {
        std::fprintf(stderr, "ssh ControlMaster failed: %s\n", m.err.c_str());
        return 1;
    }
    // An untimed round here too, to treat both sides alike. ControlMaster=no lets the client use
    // the open connection but never become a master itself.
    run_with_timeout("ssh", args({"-o", "ControlMaster=no", user + "@" + host, "true"}), std::nullopt, seconds(10));
    t0 = steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        run_with_timeout("ssh", args({"-o", "ControlMaster=no", user + "@" + host, "true"}), std::nullopt, seconds(10));
    double ref = duration<double, std::milli>(steady_clock::now() - t0).count() / rounds;
    // The master runs in the background and would outlive the benchmark if it were not told to
    // exit.
    run_with_timeout("ssh", args({"-O", "exit", user + "@" + host}), std::nullopt, seconds(10));
    // The master may still be removing its socket as it ends.
    std::error_code ec;
    // With an error code this call does not throw when a file vanishes during the removal.
    std::filesystem::remove_all(dir, ec);
    session->disconnect();

    std::printf("command round trip: session %.3f ms, ssh ControlMaster %.3f ms, ratio %.2f (goal <= 1)\n", ours, ref,
                ours / ref);
    // The goal is only printed: a ratio above 1 still exits with 0.
    return 0;
}
