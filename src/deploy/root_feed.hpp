#pragma once
// A run's uploads through sudo by one root process (root_feed_script) fed the files and their content
// on its standard input as they are read: sudo and perl start once, nothing waits in the server's
// /tmp, and a file is in place as soon as its content has come.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deploy/root_put.hpp"
#include "deploy/run.hpp"
#include "servers/services.hpp"

namespace th::deploy {

struct RootFeedResult {
    // The placer never said it was ready (the server has no perl that can do it, or one that failed,
    // ended or said nothing in time): nothing was sent and nothing changed on the server.
    bool no_perl = false;
    // The first file that failed, of either side: every earlier one is in place, no later one.
    std::optional<servers::SftpHandle::PutFailure> failure;
    // Files root was given, one only partly given included, when it never said how it ended: its
    // private folder may be left in any of their folders. 0 when it ended as it should.
    std::size_t unsure = 0;
};

// One upload of the feed: where it goes below the remote root, its local mode, and a reader of its
// content (which throws ContentChanged when the file changed while it was read).
struct RootFeedFile {
    std::string folder, name;
    uint32_t mode = 0644;
    servers::ReadAt content;
};

// What a start command's folder check said: each folder's real path, in the order asked, and whether
// it ended well.
struct FolderCheck {
    bool ok = false;
    std::vector<std::string> real;
};

// A run's start command (run_start_script) on a channel of its own, heard from the moment it goes
// out: the route it says at once, and its placer's "ready" while the run still plans. Dropped, it
// closes the command: a placer that was given no file ends without changing anything.
class RunStarted {
  public:
    // Never throws: a command that cannot start says no route and has no placer.
    RunStarted(const std::shared_ptr<servers::SshSession>& session, RunStart start,
               std::chrono::milliseconds feed_stall);
    ~RunStarted();
    RunStarted(const RunStarted&) = delete;
    RunStarted& operator=(const RunStarted&) = delete;

    // Whether the files go directly, once the command said so (within `limit` of its start); nothing
    // when it did not (it failed, ended or said nothing else first).
    std::optional<bool> direct(std::chrono::milliseconds limit);
    // The answer of the folder check it ran before its placer (see run_start_script), once whole
    // (within `limit` of the command's start); nothing when it ran none or said none.
    std::optional<FolderCheck> folder_check(std::chrono::milliseconds limit);
    // Whether its placer said "ready" (within `limit` of the command's start).
    bool ready(std::chrono::milliseconds limit);
    // Closes the command and waits until nothing more is heard of it.
    void close();

    struct State;

  private:
    friend RootFeedResult feed_root(RunStarted& started, const DeployLimits& limits, std::size_t count,
                                    const std::function<RootFeedFile(std::size_t)>& file,
                                    const std::function<void(std::size_t)>& placed);
    std::unique_ptr<State> st_;
};

// Feeds `count` files to the placer of `started`, `file(i)` asked for each in order just before it
// is sent (an AppError it throws fails that file); `placed(n)` is told, from another thread, each
// time the placer says the first n are in place. The placer must say "ready" within
// limits.placer_start of the command's start. The command is closed when this returns.
RootFeedResult feed_root(RunStarted& started, const DeployLimits& limits, std::size_t count,
                         const std::function<RootFeedFile(std::size_t)>& file,
                         const std::function<void(std::size_t)>& placed);

}  // namespace th::deploy
