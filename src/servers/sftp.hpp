#pragma once
// The SFTP (version 3) client: one session channel of a connection carries any number of concurrent
// requests, told apart by request id. Every request waits at most the reply time-out ("Timeout").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/ssh_session.hpp"

namespace th::servers {

struct SftpAttrs {
    std::optional<uint64_t> size;
    std::optional<uint32_t> permissions;  // with the file-type bits
    std::optional<uint32_t> mtime;        // seconds since 1970
};

struct SftpName {
    std::string name;
    SftpAttrs attrs;
};

// What the server announced (each extension counts only in the version we speak).
struct SftpExtensions {
    bool hardlink = false, fsync = false, statvfs = false, expand_path = false, limits = false;
};

// The server's limits; 0 means it set none.
struct SftpLimits {
    uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

// The content of an upload, read by position so that a failed route can read it again: fills at most
// `cap` bytes at `offset` into `buf` and answers how many; 0 at the end. Throws AppError (IO).
using ReadAt = std::function<size_t(uint64_t offset, char* buf, size_t cap)>;
ReadAt bytes_reader(std::string_view bytes);  // the view must outlive the upload

struct SftpCore;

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

    // All of these throw AppError Sftp with the layer's text: "<status name>: <server message>",
    // "Timeout", "Limit exceeded: Handle limit reached", "Connection lost" ...
    SftpAttrs stat(const std::string& path);
    // Every entry, "." and ".." included, in the server's order.
    std::vector<SftpName> read_dir(const std::string& path);
    // The whole file; more than `limit` bytes throw error_msg FILE_TOO_LARGE as soon as they arrive.
    std::string read_file(const std::string& path, uint64_t limit);
    // Creates or truncates the file and writes the content, many writes in flight, each within the
    // server's limits. With `create_mode` the file must not exist yet and is made with that mode.
    void write_file(const std::string& path, const ReadAt& content, std::optional<uint32_t> create_mode = {});
    void remove(const std::string& path);

  private:
    SftpHandle() = default;
    uint32_t read_chunk() const;
    uint32_t write_chunk(size_t handle_len) const;
    std::string open_handle(uint8_t type, const std::string& body);
    // Runs fn, then closes the handle; when fn fails, the close is tried and fn's failure stands.
    template <class F>
    void using_handle(const std::string& handle, F&& fn);
    void close_handle(const std::string& handle);

    std::shared_ptr<Channel> channel_;
    std::shared_ptr<SftpCore> core_;
    std::chrono::milliseconds timeout_{10'000};
    SftpExtensions ext_;
    SftpLimits limits_;
};

// The connection's one SFTP session, opened on first use; later callers get the same one.
std::shared_ptr<SftpHandle> open_sftp(const std::shared_ptr<SshSession>& session);
// Empties the connection's SFTP slot so that the next use opens a new channel.
void drop_sftp(SshSession& session);

}  // namespace th::servers
