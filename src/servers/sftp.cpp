#include "servers/sftp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"

namespace th::servers {

namespace {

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

// Without a limits answer, the sizes every server must accept.
constexpr uint32_t kDefaultChunk = 32768;
// A reply larger than this is a broken or hostile server.
constexpr uint32_t kMaxIncoming = 16u * 1024 * 1024;
// Requests of one transfer in flight at once.
constexpr size_t kDepth = 32;

const char* status_name(uint32_t code) {
    switch (code) {
        case 1: return "End of file";
        case 2: return "No such file";
        case 3: return "Permission denied";
        case 4: return "Failure";
        case 5: return "Bad message";
        case 6: return "No connection";
        case 7: return "Connection lost";
        case 8: return "Operation unsupported";
        default: return "Unknown status";
    }
}

AppError bad_message() { return AppError::sftp("Bad message: malformed reply"); }

void put_u32(std::string& b, uint32_t v) {
    char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    b.append(c, 4);
}
void put_u64(std::string& b, uint64_t v) {
    put_u32(b, uint32_t(v >> 32));
    put_u32(b, uint32_t(v));
}
void put_str(std::string& b, std::string_view s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
}
void set_u32(std::string& b, size_t at, uint32_t v) {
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

}  // namespace

// Replies that reach one waiter as they come, each with the tag its request was sent with: a waiter
// with many requests on their way takes whichever answer comes first.
struct SftpReplyQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<uint64_t, Reply>> replies;
    std::optional<AppError> lost;
};

// The shared side of one SFTP session: the requests waiting for replies and the parser that the
// connection's driver feeds. The channel itself belongs to the handle.
struct SftpCore {
    std::mutex mu;
    std::unordered_map<uint32_t, std::promise<Reply>> pending;
    std::unordered_map<uint32_t, std::pair<std::shared_ptr<SftpReplyQueue>, uint64_t>> routed;
    std::optional<std::promise<Reply>> version;
    uint32_t next_id = 1;
    std::optional<AppError> lost;
    std::atomic<size_t> handles{0};

    // Driver thread only.
    std::string buf;
    size_t pos = 0;

    void end(AppError why) {
        std::lock_guard lk(mu);
        if (lost) return;
        lost = why;
        for (auto& [id, p] : pending) p.set_exception(std::make_exception_ptr(why));
        pending.clear();
        for (auto& [id, r] : routed) {
            std::lock_guard qlk(r.first->mu);
            if (!r.first->lost) r.first->lost = why;
            r.first->cv.notify_all();
        }
        routed.clear();
        if (version) version->set_exception(std::make_exception_ptr(why));
        version.reset();
    }

    void on_msg(ChannelMsg&& m) {
        switch (m.kind) {
            case ChannelMsg::Kind::Data:
                feed(m.bytes);
                break;
            case ChannelMsg::Kind::Failed:
                end(AppError::ssh(m.bytes));
                break;
            case ChannelMsg::Kind::Eof:
            case ChannelMsg::Kind::Closed:
                end(AppError::sftp("Connection lost"));
                break;
            default:  // the subsystem's error stream and exit reports carry nothing for us
                break;
        }
    }

    void feed(const std::string& bytes) {
        if (buf.size() == pos) {
            buf.clear();
            pos = 0;
        }
        buf.append(bytes);
        while (buf.size() - pos >= 4) {
            Cursor c{std::string_view(buf).substr(pos, 4)};
            uint32_t len = c.u32();
            if (len < 1 || len > kMaxIncoming) {
                end(bad_message());
                return;
            }
            if (buf.size() - pos - 4 < len) break;
            std::string_view pkt(buf.data() + pos + 4, len);
            pos += 4 + len;
            deliver(pkt);
        }
        if (pos > (1u << 20)) {
            buf.erase(0, pos);
            pos = 0;
        }
    }

    void deliver(std::string_view pkt) {
        uint8_t type = static_cast<uint8_t>(pkt[0]);
        std::lock_guard lk(mu);
        if (type == FXP_VERSION) {
            if (version) version->set_value(Reply{type, std::string(pkt.substr(1))});
            version.reset();
            return;
        }
        if (pkt.size() < 5) return;
        Cursor c{pkt.substr(1)};
        uint32_t id = c.u32();
        auto it = pending.find(id);
        if (it != pending.end()) {
            it->second.set_value(Reply{type, std::string(pkt.substr(5))});
            pending.erase(it);
            return;
        }
        auto r = routed.find(id);
        if (r == routed.end()) return;  // its waiter gave up
        {
            std::lock_guard qlk(r->second.first->mu);
            r->second.first->replies.emplace_back(r->second.second, Reply{type, std::string(pkt.substr(5))});
        }
        r->second.first->cv.notify_all();
        routed.erase(r);
    }
};

struct SftpRequest {
    uint32_t id;
    std::future<Reply> reply;
};

namespace {

using Request = SftpRequest;

// Registers a request, then sends it: the reply can never arrive before its waiter. With `held`, the
// request is added there instead, for the caller to send with the ones beside it in one write.
Request send_request(Channel& ch, SftpCore& core, uint8_t type, std::string_view body, std::string* held = nullptr) {
    std::string pkt;
    pkt.reserve(9 + body.size());
    put_u32(pkt, static_cast<uint32_t>(5 + body.size()));
    pkt.push_back(char(type));
    Request r;
    {
        std::lock_guard lk(core.mu);
        if (core.lost) throw *core.lost;
        r.id = core.next_id++;
        r.reply = core.pending[r.id].get_future();
    }
    put_u32(pkt, r.id);
    pkt.append(body);
    if (held)
        held->append(pkt);
    else
        ch.write(std::move(pkt));
    return r;
}

Reply await_reply(SftpCore& core, Request& r, std::chrono::milliseconds timeout) {
    if (r.reply.wait_for(timeout) != std::future_status::ready) {
        std::lock_guard lk(core.mu);
        core.pending.erase(r.id);
        throw AppError::sftp("Timeout");
    }
    return r.reply.get();
}

// The status name, then the server's message unless it only says the name again (OpenSSH's
// messages are the names themselves).
AppError status_error(const Reply& rep) {
    Cursor c{rep.body};
    uint32_t code = c.u32();
    std::string_view msg = c.str();
    std::string_view name = status_name(code);
    if (msg.empty() || msg == name) return AppError::sftp(std::string(name));
    return AppError::sftp(fmt::format("{}: {}", name, msg));
}

// A reply that must be a status: OK passes, EOF answers false, anything else throws.
bool expect_ok(const Reply& rep) {
    if (rep.type != FXP_STATUS) throw bad_message();
    Cursor c{rep.body};
    uint32_t code = c.u32();
    if (code == FX_OK) return true;
    if (code == FX_EOF) return false;
    throw status_error(rep);
}

std::string path_body(std::string_view path) {
    std::string b;
    put_str(b, path);
    return b;
}

}  // namespace

ReadAt bytes_reader(std::string_view bytes) {
    return [bytes](uint64_t off, char* buf, size_t cap) -> size_t {
        if (off >= bytes.size()) return 0;
        size_t n = std::min<size_t>(cap, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, n);
        return n;
    };
}

std::shared_ptr<SftpHandle> SftpHandle::start(const std::shared_ptr<SshSession>& session,
                                              std::chrono::milliseconds reply_timeout) {
    std::shared_ptr<SftpHandle> h(new SftpHandle());
    h->timeout_ = reply_timeout;
    h->core_ = std::make_shared<SftpCore>();
    std::future<Reply> version;
    {
        std::lock_guard lk(h->core_->mu);
        h->core_->version.emplace();
        version = h->core_->version->get_future();
    }
    h->channel_ = session->open_channel([core = h->core_](ChannelMsg&& m) { core->on_msg(std::move(m)); },
                                        ChannelUse::Subsystem);
    h->channel_->wait_open();
    h->channel_->subsystem("sftp");
    std::string init;
    put_u32(init, 5);
    init.push_back(char(FXP_INIT));
    put_u32(init, 3);
    h->channel_->write(std::move(init));
    if (version.wait_for(reply_timeout) != std::future_status::ready) throw AppError::sftp("Timeout");
    Reply v = version.get();
    Cursor c{v.body};
    uint32_t ver = c.u32();
    if (ver != 3) throw AppError::sftp(fmt::format("unsupported protocol version {}", ver));
    while (!c.done()) {
        std::string_view name = c.str(), data = c.str();
        if (name == "hardlink@openssh.com" && data == "1") h->ext_.hardlink = true;
        if (name == "fsync@openssh.com" && data == "1") h->ext_.fsync = true;
        if (name == "statvfs@openssh.com" && data == "2") h->ext_.statvfs = true;
        if (name == "expand-path@openssh.com" && data == "1") h->ext_.expand_path = true;
        if (name == "limits@openssh.com" && data == "1") h->ext_.limits = true;
        if (name == "posix-rename@openssh.com" && data == "1") h->ext_.posix_rename = true;
        if (name == "lsetstat@openssh.com" && data == "1") h->ext_.lsetstat = true;
    }
    if (h->ext_.limits) {
        Request r = send_request(*h->channel_, *h->core_, FXP_EXTENDED, path_body("limits@openssh.com"));
        Reply rep = await_reply(*h->core_, r, reply_timeout);
        if (rep.type == FXP_STATUS) throw status_error(rep);
        if (rep.type != FXP_EXTENDED_REPLY) throw bad_message();
        Cursor l{rep.body};
        h->limits_ = {l.u64(), l.u64(), l.u64(), l.u64()};
    }
    return h;
}

SftpHandle::~SftpHandle() = default;

size_t SftpHandle::open_handles() const { return core_->handles.load(); }

uint32_t SftpHandle::read_chunk() const {
    uint64_t n = limits_.max_read ? limits_.max_read : kDefaultChunk;
    // The data reply must fit in one packet too.
    if (limits_.max_packet && limits_.max_packet > 1024) n = std::min<uint64_t>(n, limits_.max_packet - 1024);
    return static_cast<uint32_t>(std::clamp<uint64_t>(n, 512, 4u * 1024 * 1024));
}

uint32_t SftpHandle::write_chunk(size_t handle_len) const {
    uint64_t n = limits_.max_write ? limits_.max_write : kDefaultChunk;
    // length, type, id, handle, offset and the data's length
    uint64_t overhead = 4 + 1 + 4 + 4 + handle_len + 8 + 4;
    if (limits_.max_packet && limits_.max_packet > overhead + 512)
        n = std::min<uint64_t>(n, limits_.max_packet - overhead);
    return static_cast<uint32_t>(std::clamp<uint64_t>(n, 512, 4u * 1024 * 1024));
}

std::string SftpHandle::open_handle(uint8_t type, const std::string& body) {
    // The slot is taken before asking, so that concurrent opens never pass the limit together.
    size_t was = core_->handles.fetch_add(1);
    if (limits_.max_handles && was >= limits_.max_handles) {
        core_->handles.fetch_sub(1);
        throw AppError::sftp("Limit exceeded: Handle limit reached");
    }
    try {
        Request r = send_request(*channel_, *core_, type, body);
        Reply rep = await_reply(*core_, r, timeout_);
        if (rep.type == FXP_STATUS) throw status_error(rep);
        if (rep.type != FXP_HANDLE) throw bad_message();
        Cursor c{rep.body};
        return std::string(c.str());
    } catch (...) {
        core_->handles.fetch_sub(1);
        throw;
    }
}

void SftpHandle::close_handle(const std::string& handle) {
    core_->handles.fetch_sub(1);
    Request r = send_request(*channel_, *core_, FXP_CLOSE, path_body(handle));
    expect_ok(await_reply(*core_, r, timeout_));
}

template <class F>
void SftpHandle::using_handle(const std::string& handle, F&& fn) {
    try {
        fn();
    } catch (...) {
        try {
            close_handle(handle);
        } catch (const AppError&) {
        }
        throw;
    }
    close_handle(handle);
}

// For reads: the close goes out without waiting for its answer, which could tell nothing more.
template <class F>
void reading_handle(SftpHandle& h, const std::string& handle, F&& fn) {
    try {
        fn();
    } catch (...) {
        h.close_quietly(handle);
        throw;
    }
    h.close_quietly(handle);
}

SftpAttrs SftpHandle::stat(const std::string& path) {
    Request r = send_request(*channel_, *core_, FXP_STAT, path_body(path));
    Reply rep = await_reply(*core_, r, timeout_);
    if (rep.type == FXP_STATUS) throw status_error(rep);
    if (rep.type != FXP_ATTRS) throw bad_message();
    Cursor c{rep.body};
    return c.attrs();
}

std::vector<SftpName> SftpHandle::read_dir(const std::string& path) {
    std::string handle = open_handle(FXP_OPENDIR, path_body(path));
    std::vector<SftpName> out;
    reading_handle(*this, handle, [&] {
        for (;;) {
            Request r = send_request(*channel_, *core_, FXP_READDIR, path_body(handle));
            Reply rep = await_reply(*core_, r, timeout_);
            if (rep.type == FXP_STATUS) {
                if (!expect_ok(rep)) break;
                continue;
            }
            if (rep.type != FXP_NAME) throw bad_message();
            Cursor c{rep.body};
            uint32_t n = c.u32();
            for (uint32_t i = 0; i < n; ++i) {
                SftpName e;
                e.name = std::string(c.str());
                c.str();  // the long form, for people
                e.attrs = c.attrs();
                out.push_back(std::move(e));
            }
        }
    });
    return out;
}

std::string SftpHandle::read_file(const std::string& path, uint64_t limit) {
    std::string req;
    put_str(req, path);
    put_u32(req, FXF_READ);
    put_u32(req, 0);
    std::string handle = open_handle(FXP_OPEN, req);
    struct Piece {
        uint64_t off;
        uint32_t len;
        Request req;
    };
    std::deque<Piece> q;
    std::string out;
    const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;  // one byte more shows a longer file
    const uint32_t chunk = read_chunk();
    uint64_t next = 0;
    bool eof = false;
    // Requests asked for together leave in one write.
    std::string held;
    auto ask = [&](uint64_t off, uint32_t len) {
        std::string b;
        put_str(b, handle);
        put_u64(b, off);
        put_u32(b, len);
        return Piece{off, len, send_request(*channel_, *core_, FXP_READ, b, &held)};
    };
    // The size travels with the first read: a short answer that reaches it needs no second look.
    // Until the size is known only that one piece is asked for, and then no piece past the byte after
    // the end: a small file costs one read and no pile of answers beyond its end. A file that grew
    // meanwhile is read on, a piece at a time.
    std::optional<Request> size_req;
    std::optional<uint64_t> size;
    uint64_t horizon = chunk;
    reading_handle(*this, handle, [&] {
        size_req = send_request(*channel_, *core_, FXP_FSTAT, path_body(handle), &held);
        for (;;) {
            while (!eof && q.size() < kDepth && next < cap && (next < horizon || q.empty())) {
                uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(chunk, cap - next));
                q.push_back(ask(next, len));
                next += len;
            }
            if (!held.empty()) channel_->write(std::exchange(held, std::string()));
            if (size_req) {
                Reply rep = await_reply(*core_, *size_req, timeout_);
                size_req.reset();
                if (rep.type == FXP_ATTRS) size = Cursor{rep.body}.attrs().size;
                // Too large already: nothing of it is read further.
                if (size && *size > limit) throw error_code(codes::FILE_TOO_LARGE);
                horizon = size ? *size + 1 : cap;
                continue;  // the rest of the file is asked for before the first answer is awaited
            }
            if (q.empty()) break;
            Piece p = std::move(q.front());
            q.pop_front();
            Reply rep = await_reply(*core_, p.req, timeout_);
            if (eof) continue;  // answers beyond the end (a file that grew meanwhile) are not ours
            if (rep.type == FXP_STATUS) {
                if (!expect_ok(rep)) eof = true;
                continue;
            }
            if (rep.type != FXP_DATA) throw bad_message();
            Cursor c{rep.body};
            std::string_view data = c.str();
            if (data.size() > p.len || p.off != out.size()) throw bad_message();
            out.append(data);
            if (out.size() > limit) throw error_code(codes::FILE_TOO_LARGE);
            // A short answer: ask for the rest of the piece before anything further.
            if (!data.empty() && data.size() < p.len && size && out.size() >= *size)
                eof = true;
            else if (!data.empty() && data.size() < p.len)
                q.push_front(ask(p.off + data.size(), static_cast<uint32_t>(p.len - data.size())));
            else if (data.empty())
                eof = true;
        }
    });
    return out;
}

namespace {

// Waits for every answer, oldest first; on a failure the answers still due are left to nobody.
void settle_all(SftpCore& core, std::deque<Request>& q, std::chrono::milliseconds timeout) {
    try {
        while (!q.empty()) {
            Request r = std::move(q.front());
            q.pop_front();
            expect_ok(await_reply(core, r, timeout));
        }
    } catch (...) {
        std::lock_guard lk(core.mu);
        for (auto& r : q) core.pending.erase(r.id);
        q.clear();
        throw;
    }
}

}  // namespace

void SftpHandle::send_writes(const std::string& handle, const ReadAt& content, std::deque<Request>& q) {
    const uint32_t chunk = write_chunk(handle.size());
    try {
        uint64_t off = 0;
        for (;;) {
            if (q.size() >= kDepth) {
                Request r = std::move(q.front());
                q.pop_front();
                expect_ok(await_reply(*core_, r, timeout_));
            }
            std::string body;
            body.reserve(4 + handle.size() + 12 + chunk);
            put_str(body, handle);
            put_u64(body, off);
            size_t at = body.size();
            put_u32(body, 0);
            body.resize(at + 4 + chunk);
            size_t n = content(off, body.data() + at + 4, chunk);
            if (n == 0) break;
            body.resize(at + 4 + n);
            set_u32(body, at, static_cast<uint32_t>(n));
            q.push_back(send_request(*channel_, *core_, FXP_WRITE, body));
            off += n;
        }
    } catch (...) {
        std::lock_guard lk(core_->mu);
        for (auto& r : q) core_->pending.erase(r.id);
        q.clear();
        throw;
    }
}

// SFTP version 3 has no status for a full disk: the server answers a bare "Failure". Its free space,
// asked while the failed file still holds what was written of it, tells whether that was the cause.
AppError SftpHandle::explain_write_failure(const AppError& e, const std::string& path) {
    if (e.kind() != AppError::Kind::Sftp || e.detail() != status_name(4) || !ext_.statvfs) return e;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    try {
        std::string body;
        put_str(body, "statvfs@openssh.com");
        put_str(body, folder);
        Request r = send_request(*channel_, *core_, FXP_EXTENDED, body);
        Reply rep = await_reply(*core_, r, timeout_);
        if (rep.type != FXP_EXTENDED_REPLY) return e;
        Cursor c{rep.body};
        const uint64_t bsize = c.u64(), frsize = c.u64();
        c.u64();  // blocks
        c.u64();  // free blocks, some kept for root
        const uint64_t bavail = c.u64(), files = c.u64();
        c.u64();  // free inodes, some kept for root
        const uint64_t favail = c.u64();
        // Less room than one write takes is a full disk for the writer; so is no inode left (where
        // the file system counts them at all).
        const uint64_t block = frsize ? frsize : bsize ? bsize : 1;
        const uint64_t one_write = write_chunk(0);
        if (bavail < (one_write + block - 1) / block || (files > 0 && favail == 0))
            return AppError::sftp(fmt::format("{}: No space left on device", status_name(4)));
    } catch (const AppError&) {
        // Without an answer the bare failure is all there is to say.
    }
    return e;
}

void SftpHandle::write_all(const std::string& handle, const ReadAt& content) {
    std::deque<Request> q;
    send_writes(handle, content, q);
    settle_all(*core_, q, timeout_);
}

void SftpHandle::close_quietly(const std::string& handle) {
    core_->handles.fetch_sub(1);
    try {
        send_request(*channel_, *core_, FXP_CLOSE, path_body(handle));
    } catch (const AppError&) {
        // A lost connection closes every handle with it.
    }
}

void SftpHandle::write_file(const std::string& path, const ReadAt& content, std::optional<uint32_t> create_mode) {
    std::string req;
    put_str(req, path);
    if (create_mode) {
        put_u32(req, FXF_WRITE | FXF_CREAT | FXF_TRUNC | FXF_EXCL);
        put_u32(req, ATTR_PERMISSIONS);
        put_u32(req, *create_mode);
    } else {
        put_u32(req, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
        put_u32(req, 0);
    }
    std::string handle = open_handle(FXP_OPEN, req);
    using_handle(handle, [&] {
        try {
            write_all(handle, content);
        } catch (const ContentChanged&) {
            throw;
        } catch (const AppError& e) {
            throw explain_write_failure(e, path);
        }
    });
}

std::optional<SftpAttrs> SftpHandle::lstat(const std::string& path) {
    Request r = send_request(*channel_, *core_, FXP_LSTAT, path_body(path));
    Reply rep = await_reply(*core_, r, timeout_);
    if (rep.type == FXP_STATUS) {
        Cursor c{rep.body};
        if (c.u32() == FX_NO_SUCH_FILE) return std::nullopt;
        throw status_error(rep);
    }
    if (rep.type != FXP_ATTRS) throw bad_message();
    Cursor c{rep.body};
    return c.attrs();
}

void SftpHandle::rename(const std::string& from, const std::string& to) {
    std::string body;
    if (ext_.posix_rename) {
        put_str(body, "posix-rename@openssh.com");
        put_str(body, from);
        put_str(body, to);
        Request r = send_request(*channel_, *core_, FXP_EXTENDED, body);
        expect_ok(await_reply(*core_, r, timeout_));
        return;
    }
    // The plain rename refuses an existing target: it goes first (a link as a link).
    put_str(body, from);
    put_str(body, to);
    Request r = send_request(*channel_, *core_, FXP_RENAME, body);
    Reply rep = await_reply(*core_, r, timeout_);
    if (rep.type == FXP_STATUS && Cursor{rep.body}.u32() == FX_OK) return;
    auto there = lstat(to);
    if (!there || (there->permissions && (*there->permissions & 0170000) == 0040000)) throw status_error(rep);
    remove(to);
    Request again = send_request(*channel_, *core_, FXP_RENAME, body);
    expect_ok(await_reply(*core_, again, timeout_));
}

namespace {

constexpr std::string_view kTempMark = ".thb-";

bool is_regular(const SftpAttrs& a) { return a.permissions && (*a.permissions & 0170000) == 0100000; }

}  // namespace

std::string temp_path_beside(const std::string& path, std::string_view mark) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 200) name.resize(200);
    std::string id = new_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return dir + "." + name + std::string(kTempMark) + (std::string(mark.substr(0, 15)) + id).substr(0, 16);
}

bool is_temp_beside_name(std::string_view name) {
    constexpr size_t kHex = 16;
    const size_t mark = kTempMark.size();
    if (name.size() < 2 + mark + kHex || name[0] != '.') return false;
    if (name.substr(name.size() - kHex - mark, mark) != kTempMark) return false;
    for (char c : name.substr(name.size() - kHex))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string temp_beside_pattern() {
    std::string p = ".?*" + std::string(kTempMark);
    for (int i = 0; i < 16; ++i) p += "[0-9a-f]";
    return p;
}

namespace {

// The steps of put_files, told apart by the low bits of a request's tag; the rest is the file's index.
enum PutStep : uint64_t { kLook, kOpen, kWrite, kOwner, kMode, kClose, kMove, kRemove, kFresh, kTruncate };
constexpr unsigned kStepBits = 4;
uint64_t put_tag(size_t index, PutStep step) { return uint64_t(index) << kStepBits | step; }

// Bytes of writes on their way at once, over all the files of put_files. The server answers in
// order, so every byte ahead of a file's open or move delays it: more than a fast link needs only
// holds up the files behind (measured: 8 MiB here made a first deploy of many small files slower).
constexpr uint64_t kWriteBudget = uint64_t(1) << 20;

// How often a file whose content changed while it was read is written anew before it fails: a log
// that grows now and then, a mode set, a link made or an editor's save settle within one more read;
// a file that changes on every read is being written right now.
constexpr unsigned kContentTries = 3;

// The buffers that carry a put's requests to the connection, each back here once it is written. The
// process maps large blocks apart and hands freed memory straight back to the system, so a new
// buffer for every flush of a large upload cost a page fault for each page sent, and a map and an
// unmap for each megabyte (most of the processor time of a large deploy): a few large buffers are
// kept and filled again. Small ones cost the allocator nothing worth keeping them for.
class WriteBuffers {
  public:
    std::string take() {
        std::lock_guard lk(mu_);
        if (spare_.empty()) return {};
        std::string b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    void give_back(std::string&& b) {
        if (b.capacity() < kWorthKeeping) return;
        std::lock_guard lk(mu_);
        if (spare_.size() < kKept) spare_.push_back(std::move(b));
    }

  private:
    static constexpr size_t kKept = 4;
    static constexpr size_t kWorthKeeping = 64 << 10;
    std::mutex mu_;
    std::vector<std::string> spare_;
};

}  // namespace

// One run of put_files: every request goes out without waiting for the answers before it, and the
// answers, whichever comes first, move each file on.
class SftpPutRun {
  public:
    using Put = SftpHandle::Put;

    SftpPutRun(SftpHandle& h, size_t count, const std::function<Put(size_t)>& item,
               const std::function<void(size_t)>& placed, size_t window, const PutKeepFresh& fresh)
        : h_(h), core_(*h.core_), item_(item), placed_(placed), files_(count), window_(std::max<size_t>(window, 1)),
          scratch_(new char[h.write_chunk(0)]), fresh_(fresh), next_fresh_(std::chrono::steady_clock::now() + fresh.every) {
        // Each file on its way holds a handle until its close: half the server's limit leaves the rest
        // to whatever else uses the session meanwhile.
        if (h.limits_.max_handles) window_ = std::clamp<size_t>(h.limits_.max_handles / 2, 1, window_);
    }
    ~SftpPutRun() { forget(); }
    SftpPutRun(const SftpPutRun&) = delete;
    SftpPutRun& operator=(const SftpPutRun&) = delete;

    std::optional<SftpHandle::PutFailure> run() {
        try {
            for (;;) {
                const size_t before = sent_ + next_place_;
                if (!stopping_) {
                    keep_fresh();
                    admit();
                    send_contents();
                    place();
                }
                if (stopping_) clean();
                flush();
                if (outstanding_ == 0) {
                    if (stopping_ || next_place_ == files_.size()) break;
                    // A file placed by the caller makes room for the next ones without any answer.
                    if (sent_ + next_place_ != before) continue;
                }
                // A file that the caller places waits for nothing on the channel.
                take_answers(stopping_ || next_place_ == files_.size() || files_[next_place_].state != State::Staged);
            }
        } catch (const AppError& e) {
            // The channel is gone or the server stopped answering: nothing more can be asked of it.
            size_t at = std::min(moving_.empty() ? next_place_ : moving_.front(), files_.size() - 1);
            if (!failure_ || at < failure_->index) failure_ = SftpHandle::PutFailure{at, e};
            // Whatever may have been written and not yet placed or removed (an open or a removal whose
            // answer never came included) stays for the caller.
            for (size_t i = 0; i < next_item_; ++i) {
                const File& f = files_[i];
                if (f.state != State::Placed && !f.temp.empty() && (f.made || !f.opened)) failure_->left.push_back(f.temp);
            }
        }
        return failure_;
    }

  private:
    struct File {
        enum class State { Opening, Writing, Staged, Moving, Placed, Failed };
        State state = State::Opening;
        Put put;
        std::string temp;                   // the file written: beside the target, or the target itself
        std::optional<std::string> handle;  // while it is open and its close not sent
        bool looked = false, opened = false;
        bool made = false;                  // the written file exists on the server
        std::optional<SftpAttrs> old;       // what stood at the target
        uint64_t off = 0;
        bool sent_all = false;              // the last write and the close are on their way
        unsigned due = 0;                   // answers due to writes, attribute changes and the close
        std::vector<uint32_t> writes;       // the sizes of its writes, answered up to `answered`
        size_t answered = 0;
        bool owner_refused = false;
        bool cleaned = false;
        unsigned tries = 1;                 // reads of the content begun
        std::optional<AppError> error;
    };
    using State = File::State;

    // Sent in order with the rest, these never race the run's own steps: a file's close or move goes
    // after any new time for it, and a file whose move is on its way gets none. A file still open is
    // reached through its handle; a closed one by its name, only where the server can set times
    // without following a link that another user put in its place.
    void keep_fresh() {
        if (fresh_.every.count() <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_fresh_) return;
        next_fresh_ = now + fresh_.every;
        const int64_t server_now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
            fresh_.clock_offset;
        std::string times;
        put_u32(times, ATTR_ACMODTIME);
        put_u32(times, static_cast<uint32_t>(server_now));
        put_u32(times, static_cast<uint32_t>(server_now));
        for (size_t i = next_place_; i < next_item_; ++i) {
            const File& f = files_[i];
            if (!f.put.beside || !f.made || f.state == State::Moving || f.state == State::Placed) continue;
            std::string b;
            if (f.handle) {
                put_str(b, *f.handle);
                send(FXP_FSETSTAT, b + times, put_tag(i, kFresh));
            } else if (h_.ext_.lsetstat) {
                put_str(b, "lsetstat@openssh.com");
                put_str(b, f.temp);
                send(FXP_EXTENDED, b + times, put_tag(i, kFresh));
            }
        }
        for (const auto& folder : fresh_.folders) send(FXP_SETSTAT, path_body(folder) + times, put_tag(0, kFresh));
    }

    // Registers the request, then adds it to what the next flush sends.
    uint32_t send(uint8_t type, std::string_view body, uint64_t tag, size_t extra = 0) {
        uint32_t id;
        {
            std::lock_guard lk(core_.mu);
            if (core_.lost) throw *core_.lost;
            id = core_.next_id++;
            core_.routed.emplace(id, std::make_pair(queue_, tag));
        }
        put_u32(held_, static_cast<uint32_t>(5 + body.size() + extra));
        held_.push_back(char(type));
        put_u32(held_, id);
        held_.append(body);
        ++outstanding_;
        ++sent_;
        return id;
    }

    void flush() {
        if (held_.empty()) return;
        h_.channel_->write(std::exchange(held_, buffers_->take()),
                           [b = buffers_](std::string&& spent) { b->give_back(std::move(spent)); });
    }

    // Files start in order, each with its look at the target and the open of the file it writes, as
    // long as fewer than `window` of them wait for their turn to take their place.
    void admit() {
        while (!halt_admit_ && next_item_ < files_.size() &&
               next_item_ - (moving_.empty() ? next_place_ : moving_.front()) < window_) {
            const size_t i = next_item_++;
            File& f = files_[i];
            try {
                f.put = item_(i);
            } catch (const AppError& e) {
                f.error = e;
                f.opened = true;
                set_failed(f);
                return;
            }
            std::string body;
            if (f.put.beside) {
                f.temp = temp_path_beside(f.put.path, f.put.temp_mark);
                send(FXP_LSTAT, path_body(f.put.path), put_tag(i, kLook));
                put_str(body, f.temp);
                put_u32(body, FXF_WRITE | FXF_CREAT | FXF_EXCL);
                put_u32(body, ATTR_PERMISSIONS);
                put_u32(body, f.put.mode & 07777);
            } else {
                f.temp = f.put.path;
                put_str(body, f.temp);
                put_u32(body, FXF_WRITE | FXF_CREAT | FXF_TRUNC | FXF_EXCL);
                put_u32(body, ATTR_PERMISSIONS);
                put_u32(body, f.put.mode);
            }
            core_.handles.fetch_add(1);
            send(FXP_OPEN, body, put_tag(i, kOpen));
        }
    }

    // The content of the open files, oldest first, within the budget of bytes on their way.
    void send_contents() {
        for (size_t i = next_place_; i < next_item_ && bytes_ < kWriteBudget; ++i) {
            File& f = files_[i];
            if (f.state != State::Writing || f.sent_all || f.error) continue;
            const uint32_t chunk = h_.write_chunk(f.handle->size());
            while (bytes_ < kWriteBudget) {
                size_t n;
                try {
                    n = std::min<size_t>(f.put.content(f.off, scratch_.get(), chunk), chunk);
                } catch (const ContentChanged&) {
                    if (f.tries < kContentTries) {
                        write_again(i, f);
                        continue;
                    }
                    f.error = error_code(codes::FILE_KEEPS_CHANGING);
                    halt_admit_ = true;
                    settle(f);
                    break;
                } catch (const AppError& e) {
                    f.error = e;
                    halt_admit_ = true;
                    settle(f);
                    break;
                }
                if (n == 0) {
                    finish_content(i, f);
                    break;
                }
                std::string head;
                put_str(head, *f.handle);
                put_u64(head, f.off);
                put_u32(head, static_cast<uint32_t>(n));
                send(FXP_WRITE, head, put_tag(i, kWrite), n);
                held_.append(scratch_.get(), n);
                f.writes.push_back(static_cast<uint32_t>(n));
                ++f.due;
                bytes_ += n;
                f.off += n;
            }
        }
    }

    // The content changed while it was read: the file written so far is emptied and gets the content
    // anew from its start. The server takes requests in order, so the writes already on their way
    // land before the truncation, and the new ones after it.
    void write_again(size_t i, File& f) {
        ++f.tries;
        std::string b;
        put_str(b, *f.handle);
        put_u32(b, ATTR_SIZE);
        put_u64(b, 0);
        send(FXP_FSETSTAT, b, put_tag(i, kTruncate));
        ++f.due;
        f.off = 0;
    }

    // The content written into the existing file, anew while it changes under the reading.
    void write_in_place(File& f) {
        for (;;) {
            try {
                h_.write_file(f.put.path, f.put.content);
                return;
            } catch (const ContentChanged&) {
                if (f.tries++ >= kContentTries) throw error_code(codes::FILE_KEEPS_CHANGING);
            }
        }
    }

    // After the content: the old file's owner and mode (the owner first, since a change of owner may
    // clear the set-id bits that the mode then restores), and the close, all before any answer.
    void finish_content(size_t i, File& f) {
        if (f.put.beside && f.old && is_regular(*f.old)) {
            if (f.old->uid && f.old->gid) {
                std::string b;
                put_str(b, *f.handle);
                put_u32(b, ATTR_UIDGID);
                put_u32(b, *f.old->uid);
                put_u32(b, *f.old->gid);
                send(FXP_FSETSTAT, b, put_tag(i, kOwner));
                ++f.due;
            }
            std::string b;
            put_str(b, *f.handle);
            put_u32(b, ATTR_PERMISSIONS);
            put_u32(b, *f.old->permissions & 07777);
            send(FXP_FSETSTAT, b, put_tag(i, kMode));
            ++f.due;
        }
        close(i, f);
        f.sent_all = true;
    }

    void close(size_t i, File& f) {
        send(FXP_CLOSE, path_body(*f.handle), put_tag(i, kClose));
        core_.handles.fetch_sub(1);
        f.handle.reset();
        ++f.due;
    }

    // Written files take their places in order: a move for one beside its target (several on their
    // way at once), the caller's own step for the others.
    void place() {
        while (!stopping_ && next_place_ < next_item_) {
            const size_t i = next_place_;
            File& f = files_[i];
            if (f.state == State::Failed) {
                fail(i, *f.error);
                return;
            }
            if (f.state != State::Staged) return;
            if (f.put.beside && !f.owner_refused && h_.ext_.posix_rename) {
                std::string b;
                put_str(b, "posix-rename@openssh.com");
                put_str(b, f.temp);
                put_str(b, f.put.path);
                send(FXP_EXTENDED, b, put_tag(i, kMove));
                f.state = State::Moving;
                moving_.push_back(i);
                ++next_place_;
                continue;
            }
            // The rest waits on the server, in order after the moves on their way.
            if (!moving_.empty()) return;
            flush();
            ++next_place_;
            try {
                if (f.put.beside && f.owner_refused) {
                    // The login user cannot give a new file the old one's owner: the content goes
                    // into the existing file instead.
                    h_.remove(f.temp);
                    f.made = false;
                    write_in_place(f);
                } else if (f.put.beside) {
                    h_.rename(f.temp, f.put.path);
                    f.made = false;
                }
                done(i, f);
            } catch (const AppError& e) {
                fail(i, f, e);
                return;
            }
            // That took a while: the answers that came meanwhile, and the next files, go first.
            return;
        }
    }

    void done(size_t i, File& f) {
        f.state = State::Placed;
        f.put.content = nullptr;
        if (!failure_ || i < failure_->index) placed_(i);
        // A file that is not moved by us is in place once the caller has placed it.
        if (!f.put.beside) f.made = false;
    }

    void fail(size_t i, File& f, const AppError& e) {
        f.error = e;
        f.state = State::Failed;
        fail(i, e);
    }

    void fail(size_t i, const AppError& e) {
        if (!failure_ || i < failure_->index) failure_ = SftpHandle::PutFailure{i, e};
        stopping_ = true;
        halt_admit_ = true;
    }

    void set_failed(File& f) {
        f.state = State::Failed;
        halt_admit_ = true;
    }

    // Moves a file on once the answers it waited for are in.
    void settle(File& f) {
        if (f.state == State::Opening && f.opened && (!f.put.beside || f.looked)) {
            if (!f.handle) {
                set_failed(f);
                return;
            }
            // A folder in the way would refuse the move only at the end.
            if (f.old && f.old->permissions && (*f.old->permissions & 0170000) == 0040000)
                f.error = AppError::sftp(fmt::format("Failure: {} is a folder", f.put.path));
            f.state = State::Writing;
        }
        if (f.state == State::Writing && f.due == 0 && (f.sent_all || f.error)) {
            if (f.error)
                set_failed(f);
            else
                f.state = State::Staged;
        }
    }

    // After a failure: every file not in place is closed and its written file removed, once nothing
    // of it is on its way any more.
    void clean() {
        for (size_t i = 0; i < next_item_; ++i) {
            File& f = files_[i];
            if (f.cleaned || f.state == State::Placed || f.state == State::Moving) continue;
            if (!f.opened || (f.put.beside && !f.looked) || f.due > 0) continue;
            if (f.handle) {
                close(i, f);
            } else if (f.made) {
                // Made stays set until the removal is answered: a channel lost meanwhile leaves it.
                send(FXP_REMOVE, path_body(f.temp), put_tag(i, kRemove));
                ++f.due;
            } else {
                f.cleaned = true;
                f.put.content = nullptr;
            }
        }
    }

    // The answers that have come, waiting for one at most the reply time-out when asked to.
    void take_answers(bool wait) {
        std::deque<std::pair<uint64_t, Reply>> got;
        {
            std::unique_lock lk(queue_->mu);
            auto come = [&] { return !queue_->replies.empty() || queue_->lost; };
            if (wait && !queue_->cv.wait_for(lk, h_.timeout_, come)) throw AppError::sftp("Timeout");
            if (queue_->replies.empty() && queue_->lost) throw *queue_->lost;
            got.swap(queue_->replies);
        }
        for (auto& [tag, rep] : got) {
            --outstanding_;
            answer(static_cast<size_t>(tag >> kStepBits), static_cast<PutStep>(tag & ((1u << kStepBits) - 1)), rep);
        }
    }

    void answer(size_t i, PutStep step, const Reply& rep) {
        // A time that could not be set changes nothing of the put.
        if (step == kFresh) return;
        File& f = files_[i];
        // Only the first failure of a file counts.
        auto failed = [&](const AppError& e) {
            const bool writing = step == kOpen || step == kWrite || step == kClose;
            if (!f.error) f.error = writing ? h_.explain_write_failure(e, f.temp) : e;
            halt_admit_ = true;
        };
        auto check = [&] {
            try {
                expect_ok(rep);
            } catch (const AppError& e) {
                failed(e);
            }
        };
        switch (step) {
            case kLook:
                f.looked = true;
                try {
                    if (rep.type == FXP_ATTRS) f.old = Cursor{rep.body}.attrs();
                } catch (const AppError&) {
                    // Only the open's outcome matters when the look fails.
                }
                break;
            case kOpen:
                f.opened = true;
                try {
                    if (rep.type == FXP_STATUS) throw status_error(rep);
                    if (rep.type != FXP_HANDLE) throw bad_message();
                    f.handle = std::string(Cursor{rep.body}.str());
                    f.made = true;
                } catch (const AppError& e) {
                    core_.handles.fetch_sub(1);
                    failed(e);
                }
                break;
            case kWrite:
                bytes_ -= f.writes[f.answered++];
                --f.due;
                check();
                break;
            case kOwner:
                --f.due;
                if (rep.type == FXP_STATUS && Cursor{rep.body}.u32() == FX_PERMISSION_DENIED)
                    f.owner_refused = true;
                else
                    check();
                break;
            case kMode:
            case kClose:
            case kTruncate:
                --f.due;
                check();
                break;
            case kMove:
                moved(i, f, rep);
                return;
            case kRemove:
                f.made = false;
                --f.due;
                return;
            case kFresh:
                return;  // answered before the switch; named so that a new step cannot be forgotten here
        }
        if (!stopping_) settle(f);
    }

    // The server answers in order, so moves finish in the order they were sent.
    void moved(size_t i, File& f, const Reply& rep) {
        if (moving_.empty() || moving_.front() != i) throw bad_message();
        moving_.pop_front();
        try {
            expect_ok(rep);
            f.made = false;
            done(i, f);
        } catch (const AppError& e) {
            fail(i, f, e);
        }
    }

    // Answers still due go to nobody.
    void forget() {
        std::lock_guard lk(core_.mu);
        std::erase_if(core_.routed, [&](const auto& r) { return r.second.first == queue_; });
    }

    SftpHandle& h_;
    SftpCore& core_;
    const std::function<Put(size_t)>& item_;
    const std::function<void(size_t)>& placed_;
    std::vector<File> files_;
    size_t window_;
    std::unique_ptr<char[]> scratch_;
    std::shared_ptr<SftpReplyQueue> queue_ = std::make_shared<SftpReplyQueue>();
    std::shared_ptr<WriteBuffers> buffers_ = std::make_shared<WriteBuffers>();
    std::string held_;
    size_t outstanding_ = 0, sent_ = 0;
    uint64_t bytes_ = 0;
    size_t next_item_ = 0, next_place_ = 0;
    std::deque<size_t> moving_;
    bool halt_admit_ = false, stopping_ = false;
    std::optional<SftpHandle::PutFailure> failure_;
    const PutKeepFresh& fresh_;
    std::chrono::steady_clock::time_point next_fresh_;
};

std::optional<SftpHandle::PutFailure> SftpHandle::put_files(size_t count, const std::function<Put(size_t)>& item,
                                                            const std::function<void(size_t)>& placed, size_t window,
                                                            const PutKeepFresh& fresh) {
    return SftpPutRun(*this, count, item, placed, window, fresh).run();
}

void SftpHandle::remove(const std::string& path) {
    Request r = send_request(*channel_, *core_, FXP_REMOVE, path_body(path));
    expect_ok(await_reply(*core_, r, timeout_));
}

std::shared_ptr<SftpHandle> open_sftp(const std::shared_ptr<SshSession>& session) {
    std::lock_guard lk(session->sftp.mu);
    if (session->sftp.handle) return session->sftp.handle;
    auto h = SftpHandle::start(session);
    session->sftp.handle = h;
    return h;
}

void drop_sftp(SshSession& session) {
    std::shared_ptr<SftpHandle> old;
    {
        std::lock_guard lk(session.sftp.mu);
        old.swap(session.sftp.handle);
    }
}

}  // namespace th::servers
