#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "deploy/plan.hpp"
#include "servers/services.hpp"

namespace th {
struct AppState;
}

namespace th::deploy {

// The time limits of a deploy's steps. The defaults are the product's; tests shorten them.
struct DeployLimits {
    std::chrono::milliseconds pre_command{1'800'000};
    std::chrono::milliseconds listing{600'000};
    std::chrono::milliseconds mkdir{60'000};
    std::chrono::milliseconds write_check{20'000};
    std::chrono::milliseconds sudo_copy{120'000};
    std::chrono::milliseconds remove{120'000};
    std::chrono::milliseconds post_command{1'800'000};
    // Temporary files of uploads unchanged for longer than this (beside their targets, and root's
    // copies in /tmp), left by a program that was killed, are removed by the next run on that server;
    // younger ones may be another run's, still on their way.
    std::chrono::minutes stale_upload{60};
    // How often a run still sending gives its own temporary files (and root's staging folder) the
    // server's time, so that however long it runs another run never takes them for a dead one's;
    // well below stale_upload.
    std::chrono::milliseconds keep_fresh{300'000};
    // Files on their way at once, sent while earlier ones wait for their turn to take their place.
    std::size_t upload_window = 256;
    // Through root: the most files, and bytes, that one root command puts in place. The next batch is
    // sent meanwhile, so about twice this waits in the server's /tmp at most.
    std::size_t root_window = 1024;
    uint64_t root_bytes = 32ull << 20;
    // Whether root's commands may use the server's perl to put files in place (the shell does it
    // otherwise, and where there is none).
    bool root_perl = true;
    // Whether files the login user writes itself go to the server's perl the same way, fed to one
    // process of the login user's (SFTP takes them otherwise, and where there is none).
    bool direct_perl = true;
    // How long a fed placer may take to say it is ready before the files take the other route.
    std::chrono::milliseconds placer_start{5'000};
    // How long what a feed sends may wait for the connection to take any of it before the link counts
    // as dead (an upload over SFTP waits about as long for an answer).
    std::chrono::milliseconds feed_stall{20'000};
    // How long root's process for a run waits for the next file before it lets its private folder
    // beside the targets go (it makes a new one for the next file).
    std::chrono::milliseconds root_idle{1000};
};

// Plans a deploy of the project (plan_only) or runs it: local pre-commands, connect, plan, remote
// folders, uploads, deletions, remote post-commands, then one deploys row, one activity row and a
// closing "done"/"failed" event. Progress goes out as "deploy-progress" events carrying deploy_id. A
// failure of the entry checks (project, configuration) is thrown before anything happens; any later
// failure of a run is recorded, then thrown.
DeployPlan run_deploy(AppState& st, servers::SessionCache& sessions, const std::string& project_id,
                      const std::string& deploy_id, bool plan_only, const DeployLimits& limits = {});

// Starts a run in the background and gives its deploy id at once. Unlike a direct call, a failed
// entry check is reported too, as a "failed" event and an error activity row, since nobody waits
// for the result.
std::string start_deploy(AppState& st, servers::SessionCache& sessions, const std::string& project_id,
                         const DeployLimits& limits = {});

// A remote command whose output pieces reach `observer` as they arrive (also those beyond the
// collected output's limit).
servers::CmdOutput exec_streaming(const std::shared_ptr<servers::SshSession>& session, const std::string& command,
                                  const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                                  const servers::OutputObserver& observer);

}  // namespace th::deploy
