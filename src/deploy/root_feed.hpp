#pragma once
// A run's uploads through sudo by one root process (root_feed_script) fed the files and their content
// on its standard input as they are read: sudo and perl start once, nothing waits in the server's
// /tmp, and a file is in place as soon as its content has come.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Feeds `count` files, `file(i)` asked for each in order just before it is sent (an AppError it
// throws fails that file); `placed(n)` is told, from another thread, each time root says the first
// n are in place. With `as_root` false the process is the login user's own, for files it may write.
RootFeedResult feed_root(const std::shared_ptr<servers::SshSession>& session, const std::string& root,
                         const std::string& private_name, const DeployLimits& limits, std::size_t count,
                         const std::function<RootFeedFile(std::size_t)>& file,
                         const std::function<void(std::size_t)>& placed, bool as_root = true);

}  // namespace th::deploy
