#include "servers/sftp.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// The shared side of one SFTP session: the requests waiting for replies and the parser that the
// connection's driver feeds. The channel itself belongs to the handle.
struct SftpCore {
    std::mutex mu;
    std::unordered_map<uint32_t, std::promise<Reply>> pending;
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
        if (it == pending.end()) return;  // its waiter gave up
        it->second.set_value(Reply{type, std::string(pkt.substr(5))});
        pending.erase(it);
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

AppError status_error(const Reply& rep) {
    Cursor c{rep.body};
    uint32_t code = c.u32();
    std::string_view msg = c.str();
    return AppError::sftp(fmt::format("{}: {}", status_name(code), msg));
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
    h->channel_ = session->open_channel([core = h->core_](ChannelMsg&& m) { core->on_msg(std::move(m)); });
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
    using_handle(handle, [&] { write_all(handle, content); });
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

std::string temp_path_beside(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 200) name.resize(200);
    std::string id = new_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return dir + "." + name + std::string(kTempMark) + id.substr(0, 16);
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

SftpHandle::Staged SftpHandle::stage(const std::string& path, const ReadAt& content, uint32_t new_mode) {
    Staged st{temp_path_beside(path), path};
    // The look at what stands there and the open of the new file travel together.
    Request look = send_request(*channel_, *core_, FXP_LSTAT, path_body(path));
    std::string req;
    put_str(req, st.temp);
    put_u32(req, FXF_WRITE | FXF_CREAT | FXF_EXCL);
    put_u32(req, ATTR_PERMISSIONS);
    put_u32(req, new_mode & 07777);
    std::optional<std::string> handle;
    std::optional<AppError> open_failure;
    try {
        handle = open_handle(FXP_OPEN, req);
    } catch (const AppError& e) {
        open_failure = e;
    }
    std::optional<SftpAttrs> old;
    try {
        Reply rep = await_reply(*core_, look, timeout_);
        if (rep.type == FXP_ATTRS) old = Cursor{rep.body}.attrs();
    } catch (const AppError&) {
        // Only the open's outcome matters when the look fails.
    }
    if (open_failure) throw *open_failure;
    // A folder in the way would refuse the move only at the end.
    if (old && old->permissions && (*old->permissions & 0170000) == 0040000) {
        close_quietly(*handle);
        discard(st);
        throw AppError::sftp(fmt::format("Failure: {} is a folder", path));
    }
    bool owner_refused = false, closed = false;
    try {
        // The content, the old file's owner and mode, and the close all travel before any answer is
        // awaited.
        std::deque<Request> writes;
        send_writes(*handle, content, writes);
        std::optional<Request> own, mode;
        if (old && is_regular(*old)) {
            // The owner first: a change of owner may clear the set-id bits that the mode then restores.
            if (old->uid && old->gid) {
                std::string b;
                put_str(b, *handle);
                put_u32(b, ATTR_UIDGID);
                put_u32(b, *old->uid);
                put_u32(b, *old->gid);
                own = send_request(*channel_, *core_, FXP_FSETSTAT, b);
            }
            std::string b;
            put_str(b, *handle);
            put_u32(b, ATTR_PERMISSIONS);
            put_u32(b, *old->permissions & 07777);
            mode = send_request(*channel_, *core_, FXP_FSETSTAT, b);
        }
        closed = true;
        core_->handles.fetch_sub(1);
        Request close = send_request(*channel_, *core_, FXP_CLOSE, path_body(*handle));
        settle_all(*core_, writes, timeout_);
        if (own) {
            Reply rep = await_reply(*core_, *own, timeout_);
            if (rep.type == FXP_STATUS && Cursor{rep.body}.u32() == FX_PERMISSION_DENIED)
                owner_refused = true;
            else
                expect_ok(rep);
        }
        if (mode) expect_ok(await_reply(*core_, *mode, timeout_));
        expect_ok(await_reply(*core_, close, timeout_));
    } catch (...) {
        if (!closed) close_quietly(*handle);
        discard(st);
        throw;
    }
    if (owner_refused) {
        discard(st);
        st.temp.clear();
    }
    return st;
}

void SftpHandle::commit(const Staged& staged, const ReadAt& content) {
    CommitTicket t = commit_start(staged, content);
    commit_finish(t);
}

SftpHandle::CommitTicket SftpHandle::commit_start(const Staged& staged, const ReadAt& content) {
    CommitTicket t{staged, nullptr};
    if (staged.temp.empty()) {
        write_file(staged.path, content);
        return t;
    }
    try {
        if (!ext_.posix_rename) {
            rename(staged.temp, staged.path);
            return t;
        }
        std::string body;
        put_str(body, "posix-rename@openssh.com");
        put_str(body, staged.temp);
        put_str(body, staged.path);
        t.request = std::make_shared<Request>(send_request(*channel_, *core_, FXP_EXTENDED, body));
    } catch (...) {
        discard(staged);
        throw;
    }
    return t;
}

void SftpHandle::commit_finish(CommitTicket& t) {
    if (!t.request) return;
    auto r = std::static_pointer_cast<Request>(std::exchange(t.request, nullptr));
    try {
        expect_ok(await_reply(*core_, *r, timeout_));
    } catch (...) {
        discard(t.staged);
        throw;
    }
}

void SftpHandle::discard(const Staged& staged) noexcept {
    if (staged.temp.empty()) return;
    try {
        remove(staged.temp);
    } catch (...) {
    }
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
