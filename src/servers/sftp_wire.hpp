#pragma once
// The SFTP wire, shared by the client's requests and its upload pipeline: the protocol's numbers,
// the packing and bounds-checked reading of packets, and the session's table of requests waiting
// for their replies, fed by the connection's driver.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"
#include "servers/sftp.hpp"
#include "servers/ssh_session.hpp"

namespace th::servers {

namespace sftp_wire {

enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_RENAME = 18,
    FXP_STAT = 17,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

enum : uint32_t { FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3 };
enum : uint32_t { FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_CREAT = 0x08, FXF_TRUNC = 0x10, FXF_EXCL = 0x20 };
enum : uint32_t { ATTR_SIZE = 0x01, ATTR_UIDGID = 0x02, ATTR_PERMISSIONS = 0x04, ATTR_ACMODTIME = 0x08, ATTR_EXTENDED = 0x80000000u };

const char* status_name(uint32_t code);
AppError bad_message();

inline void put_u32(std::string& b, uint32_t v) {
    char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    b.append(c, 4);
}
inline void put_u64(std::string& b, uint64_t v) {
    put_u32(b, uint32_t(v >> 32));
    put_u32(b, uint32_t(v));
}
inline void put_str(std::string& b, std::string_view s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
}
inline void set_u32(std::string& b, size_t at, uint32_t v) {
    b[at] = char(v >> 24);
    b[at + 1] = char(v >> 16);
    b[at + 2] = char(v >> 8);
    b[at + 3] = char(v);
}

// Bounds-checked reading of a reply.
struct Cursor {
    std::string_view s;
    size_t pos = 0;
    uint32_t u32() {
        if (s.size() - pos < 4) throw bad_message();
        auto p = reinterpret_cast<const unsigned char*>(s.data() + pos);
        pos += 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return hi << 32 | u32();
    }
    std::string_view str() {
        uint32_t n = u32();
        if (s.size() - pos < n) throw bad_message();
        auto v = s.substr(pos, n);
        pos += n;
        return v;
    }
    bool done() const { return pos >= s.size(); }
    SftpAttrs attrs() {
        SftpAttrs a;
        uint32_t flags = u32();
        if (flags & ATTR_SIZE) a.size = u64();
        if (flags & ATTR_UIDGID) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & ATTR_PERMISSIONS) a.permissions = u32();
        if (flags & ATTR_ACMODTIME) {
            u32();
            a.mtime = u32();
        }
        if (flags & ATTR_EXTENDED) {
            uint32_t n = u32();
            for (uint32_t i = 0; i < n; ++i) {
                str();
                str();
            }
        }
        return a;
    }
};

struct Reply {
    uint8_t type = 0;
    std::string body;  // after the request id
};

}  // namespace sftp_wire

// Replies that reach one waiter as they come, each with the tag its request was sent with: a waiter
// with many requests on their way takes whichever answer comes first.
struct SftpReplyQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<uint64_t, sftp_wire::Reply>> replies;
    std::optional<AppError> lost;
};

// The shared side of one SFTP session: the requests waiting for replies and the parser that the
// connection's driver feeds. The channel itself belongs to the handle.
struct SftpCore {
    std::mutex mu;
    std::unordered_map<uint32_t, std::promise<sftp_wire::Reply>> pending;
    std::unordered_map<uint32_t, std::pair<std::shared_ptr<SftpReplyQueue>, uint64_t>> routed;
    std::optional<std::promise<sftp_wire::Reply>> version;
    uint32_t next_id = 1;
    std::optional<AppError> lost;
    std::atomic<size_t> handles{0};

    // Driver thread only.
    std::string buf;
    size_t pos = 0;

    void end(AppError why);
    void on_msg(ChannelMsg&& m);
    void feed(const std::string& bytes);
    void deliver(std::string_view pkt);
};

struct SftpRequest {
    uint32_t id;
    std::future<sftp_wire::Reply> reply;
};

namespace sftp_wire {

using Request = SftpRequest;

// Registers a request, then sends it: the reply can never arrive before its waiter. With `held`, the
// request is added there instead, for the caller to send with the ones beside it in one write.
Request send_request(Channel& ch, SftpCore& core, uint8_t type, std::string_view body, std::string* held = nullptr);

Reply await_reply(SftpCore& core, Request& r, std::chrono::milliseconds timeout);

// The status name, then the server's message unless it only says the name again (OpenSSH's
// messages are the names themselves).
AppError status_error(const Reply& rep);

// A reply that must be a status: OK passes, EOF answers false, anything else throws.
bool expect_ok(const Reply& rep);

std::string path_body(std::string_view path);

}  // namespace sftp_wire

}  // namespace th::servers
