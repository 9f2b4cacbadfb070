#pragma once
// The SFTP (version 3) client: one session channel of a connection carries any number of concurrent
// requests, told apart by request id. Every request waits at most the reply time-out ("Timeout").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "servers/ssh_session.hpp"

namespace th::servers {

struct SftpAttrs {
    std::optional<uint64_t> size;
    std::optional<uint32_t> uid, gid;
    std::optional<uint32_t> permissions;  // with the file-type bits
    std::optional<uint32_t> mtime;        // seconds since 1970
};

struct SftpName {
    std::string name;
    SftpAttrs attrs;
};

// What the server announced (each extension counts only in the version we speak).
struct SftpExtensions {
    bool hardlink = false, fsync = false, statvfs = false, expand_path = false, limits = false, posix_rename = false,
         lsetstat = false;
};

// The server's limits; 0 means it set none.
struct SftpLimits {
    uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

// The content of an upload, read by position so that a failed route can read it again: fills at most
// `cap` bytes at `offset` into `buf` and answers how many; 0 at the end. Throws AppError (IO), or
// ContentChanged.
using ReadAt = std::function<size_t(uint64_t offset, char* buf, size_t cap)>;
ReadAt bytes_reader(std::string_view bytes);  // the view must outlive the upload

// Thrown by a ReadAt whose bytes so far are not one version of its content (a file that changed while
// it was read). Read again from offset 0, it gives a whole version anew.
struct ContentChanged : AppError {
    ContentChanged() : AppError(Kind::Msg, "changed while it was read") {}
};

struct SftpCore;
struct SftpRequest;

// A sweep on the server takes files of the program's own name shape that have not changed for a
// while for a dead run's. A put that runs long keeps its own from looking so: every `every` (0:
// never), the temporary files it keeps beside their targets, and the `folders` named, get the
// server's time, which is `clock_offset` seconds ahead of ours. Only `folders` that no other user can
// replace may be named: their times are set through links.
struct PutKeepFresh {
    std::chrono::milliseconds every{0};
    int64_t clock_offset = 0;
    std::vector<std::string> folders;
};

class SftpHandle {
  public:
    // Opens the channel, asks for the subsystem and exchanges versions (and limits when offered).
    // Throws AppError Ssh (channel, request) or Sftp (version exchange).
    static std::shared_ptr<SftpHandle> start(const std::shared_ptr<SshSession>& session,
                                             std::chrono::milliseconds reply_timeout = std::chrono::seconds(10));
    ~SftpHandle();
    SftpHandle(const SftpHandle&) = delete;
    SftpHandle& operator=(const SftpHandle&) = delete;

    const SftpExtensions& extensions() const { return ext_; }
    const SftpLimits& limits() const { return limits_; }
    size_t open_handles() const;

    // All of these throw AppError Sftp with the layer's text: "<status name>: <server message>" (the
    // name alone when the message only repeats it; a write's bare "Failure" on a full disk becomes
    // "Failure: No space left on device"), "Timeout", "Limit exceeded: Handle limit reached",
    // "Connection lost" ...
    SftpAttrs stat(const std::string& path);
    // Every entry, "." and ".." included, in the server's order.
    std::vector<SftpName> read_dir(const std::string& path);
    // The whole file; more than `limit` bytes throw error_msg FILE_TOO_LARGE as soon as they arrive.
    std::string read_file(const std::string& path, uint64_t limit);
    // Creates or truncates the file and writes the content, many writes in flight, each within the
    // server's limits. With `create_mode` the file must not exist yet and is made with that mode.
    void write_file(const std::string& path, const ReadAt& content, std::optional<uint32_t> create_mode = {});
    void remove(const std::string& path);
    // The entry itself, a link included; nothing when there is no such entry.
    std::optional<SftpAttrs> lstat(const std::string& path);
    // Puts `from` in the place of `to`, replacing whatever file or link stands there (never writing
    // through it); atomic where the server offers posix-rename.
    void rename(const std::string& from, const std::string& to);

    // One file of put_files: its content goes to `path`, a new file getting `mode` (the server's umask
    // applies). With `beside`, it is written beside `path` under a temporary name and moved into place,
    // replacing whatever file or link stands there (never writing through it); an existing regular
    // file's owner and mode pass to the new one, and when that owner cannot be given (the login user
    // is neither root nor the owner) the content goes into the existing file instead. Without
    // `beside`, `path` is made new (it must not exist yet) and placing it is the caller's.
    struct Put {
        std::string path;
        ReadAt content;
        uint32_t mode = 0644;
        bool beside = true;
        std::string temp_mark = {};  // leads the hex digits of the temporary name (see temp_path_beside)
    };
    struct PutFailure {
        size_t index;
        AppError error;
        // What was written for the put and may still be on the server, since nothing more could be
        // asked of the channel (it was lost, or stopped answering): the caller's to remove.
        std::vector<std::string> left = {};
    };
    // Writes `count` files with several on their way at once, their requests sent without waiting for
    // the answers before them. `item(i)` is asked for the files in order, each shortly before it is
    // sent; `placed(i)` is told in order once a file is in its place (for a file not `beside`, it is
    // the caller's step that places it). An AppError thrown by either fails that file. At most
    // `window` files are on their way at once. Answers the first file, in order, that failed: every
    // file before it is in place, none after it (but for moves already on their way when the server
    // refused one at the last moment), and no file written for it or for a later one stays but those
    // named in `left`. A file whose content throws ContentChanged is written again from its start, a
    // few times at most; one that changes on every try fails with FILE_KEEPS_CHANGING.
    std::optional<PutFailure> put_files(size_t count, const std::function<Put(size_t)>& item,
                                        const std::function<void(size_t)>& placed, size_t window,
                                        const PutKeepFresh& fresh = {});
    // Sends the close without waiting for its answer (for reads, where it can tell nothing).
    void close_quietly(const std::string& handle);

  private:
    friend class SftpPutRun;
    SftpHandle() = default;
    uint32_t read_chunk() const;
    uint32_t write_chunk(size_t handle_len) const;
    std::string open_handle(uint8_t type, const std::string& body);
    // Runs fn, then closes the handle; when fn fails, the close is tried and fn's failure stands.
    template <class F>
    void using_handle(const std::string& handle, F&& fn);
    void close_handle(const std::string& handle);
    // Sends every piece of the content into an open handle and waits for all answers.
    void write_all(const std::string& handle, const ReadAt& content);
    // Sends the pieces; answers still due (at most the depth of the pipeline) are given back.
    void send_writes(const std::string& handle, const ReadAt& content, std::deque<SftpRequest>& due);
    // A write's failure with the reason that the server left out, when its free space tells it.
    AppError explain_write_failure(const AppError& e, const std::string& path);


    std::shared_ptr<Channel> channel_;
    std::shared_ptr<SftpCore> core_;
    std::chrono::milliseconds timeout_{10'000};
    SftpExtensions ext_;
    SftpLimits limits_;
};

// ".<name>.thb-<16 hex digits>" beside `path` in the same folder; a long name is shortened so that the
// result is still a legal name. `mark` (hex digits, fewer than 16) leads the digits, so that all the
// temporary names of one run can be found again by it.
std::string temp_path_beside(const std::string& path, std::string_view mark = {});
// Whether a file name has exactly that shape: the program's own temporary file, which a run cut short
// may leave behind.
bool is_temp_beside_name(std::string_view name);
// The same shape as a pattern of find's -name.
std::string temp_beside_pattern();

// The connection's one SFTP session, opened on first use; later callers get the same one.
std::shared_ptr<SftpHandle> open_sftp(const std::shared_ptr<SshSession>& session);
// Empties the connection's SFTP slot so that the next use opens a new channel.
void drop_sftp(SshSession& session);

}  // namespace th::servers
