#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace th::platform {

// What a later launch hands to the running instance.
struct LaunchMessage {
    std::vector<std::string> args;  // program path first
    std::string cwd;
};

// The guard's folder: $XDG_RUNTIME_DIR/<id>-<uid>, or /tmp/<id>-<uid> without a runtime folder.
std::filesystem::path instance_dir(std::string_view id);

// One running instance per user (or per `name`): an exclusive flock on "lock" in a private folder,
// plus a Unix socket "sock" beside it on which later launches deliver their arguments. The kernel
// drops the lock when the holder dies, so a primary killed outright is replaced by the next launch.
class InstanceGuard {
  public:
    // Becomes the primary and returns the guard, or delivers `msg` to the running primary and returns
    // null. The folder is created 0700; one that is not a plain folder owned by this user is refused
    // with AppError Io, and so is a primary that does not accept within `wait`. A non-empty `name`
    // (letters, digits, '-' only) is a guard of its own in the same folder: "<name>.lock" and
    // "<name>.sock". When the message was delivered and `answer` is given, it receives what the
    // primary answered (see listen) within what is left of `wait`; empty when it answered nothing.
    static std::unique_ptr<InstanceGuard> claim_or_forward(
        const std::filesystem::path& dir, const LaunchMessage& msg,
        std::chrono::milliseconds wait = std::chrono::seconds(5), std::string_view name = {},
        std::string* answer = nullptr);

    // Accepts later launches on a thread of its own and calls `on_launch` there for each message from
    // a peer of the same user, after sending that peer `answer` (nothing when empty). Call once.
    void listen(std::function<void(LaunchMessage)> on_launch, std::string answer = {});

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

  private:
    InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path sock);
    void serve(const std::function<void(LaunchMessage)>& on_launch, const std::string& answer);

    int lock_fd_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    std::filesystem::path sock_;
    std::thread thread_;
};

// Encoding of a message on the socket (JSON {args, cwd}); exposed for tests.
std::string encode_launch(const LaunchMessage& m);
// Throws on anything but an object with an array of strings `args` and a string `cwd`.
LaunchMessage decode_launch(std::string_view text);

}  // namespace th::platform
