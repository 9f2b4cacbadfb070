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

// Where a program receives later launches: an exclusive flock on "<name>.lock" in a private folder,
// plus a Unix socket "<name>.sock" beside it on which later launches deliver their arguments. The
// kernel drops the lock when the holder dies, so a holder killed outright is replaced by the next one.
class InstanceGuard {
  public:
    // The guard in `dir` (created 0700), or null when another process holds it. A folder that is not
    // a plain folder owned by this user is refused with AppError Io. `name`: letters, digits and '-'.
    static std::unique_ptr<InstanceGuard> claim(const std::filesystem::path& dir, std::string_view name);

    // The guard in instance_dir(id); where that folder cannot be used (another user made it, or a
    // file stands there) or its guard is held, one in a new private folder of its own under /tmp,
    // which the guard removes at its end. Throws AppError Io when neither can be made.
    static std::unique_ptr<InstanceGuard> claim_somewhere(std::string_view id, std::string_view name);

    // The socket later launches deliver to (see deliver_launch).
    const std::filesystem::path& socket() const { return sock_; }

    // Accepts later launches on a thread of its own and calls `on_launch` there for each message from
    // a peer of the same user; what it returns is sent to that peer as the answer (nothing when
    // empty), so a launch learns what became of it. Call once.
    void listen(std::function<std::string(LaunchMessage)> on_launch);

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

  private:
    InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path sock, std::filesystem::path lock,
                  std::filesystem::path own_dir);
    void serve(const std::function<std::string(LaunchMessage)>& on_launch);

    int lock_fd_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    std::filesystem::path sock_;
    std::filesystem::path lock_;
    std::filesystem::path own_dir_;  // a private folder made for this guard alone; removed with it
    std::thread thread_;
};

// What became of a delivery.
enum class Delivery {
    NoListener,  // nobody listens there (or not this user's program): nothing was sent
    Delivered,   // the message went to the program; its answer, if any came in time, is in `answer`
    Busy,        // the program's queue of launches stayed full until the deadline: nothing was sent
    Ended,       // the program's queue of launches was full, then it stopped listening (or another
                 // program listens there now): nothing was sent
};

// Delivers `msg` to the program listening on `sock`, then reads its answer (when `answer` is given)
// until it closes or `deadline` passes; the message waits for a program that is still starting all the
// same (an empty answer: none came in time). Nothing here waits past `deadline`, not even for a
// program that is frozen with its queue full. NoListener when nobody listens there, or the socket is
// not in a private folder of this user, or the listener is another user's; Ended when the program
// that was there, its queue full, stopped listening (or was replaced) before it took the message: the
// folder's holder may have changed. Throws AppError Io when the delivery broke off, and, when an
// answer is asked for, when the program closed the connection without answering (it ended: the
// message may never have been read).
Delivery deliver_launch(const std::filesystem::path& sock, const LaunchMessage& msg, std::string* answer,
                        std::chrono::steady_clock::time_point deadline);

// Keeps a folder to one program: an exclusive flock on "<folder>/instance.lock" for the holder's
// life, whatever path, runtime folder or guard another program reached the folder by. The holder
// writes in it the socket of its guard, so that a later launch on the folder finds the program.
class FolderLock {
  public:
    // The lock, or null when another process holds it. Creates the folder (with its parents) only
    // when `create`; a missing folder then gives null as well. Throws AppError Io.
    static std::unique_ptr<FolderLock> try_take(const std::filesystem::path& folder, bool create);
    // Whether a program holds the folder now, found without holding it: a launch that cannot run
    // must never be the holder another launch meets. False for a folder that is not there.
    static bool held(const std::filesystem::path& folder);
    // Where this holder receives later launches (an empty path: nowhere).
    void record(const std::filesystem::path& sock);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

// The socket the holder of `folder`'s lock recorded; empty when none is recorded.
std::filesystem::path recorded_socket(const std::filesystem::path& folder);

// Encoding of a message on the socket (JSON {args, cwd}); exposed for tests.
std::string encode_launch(const LaunchMessage& m);
// Throws on anything but an object with an array of strings `args` and a string `cwd`.
LaunchMessage decode_launch(std::string_view text);

}  // namespace th::platform
