#include "servers/sftp.hpp"
#include "servers/sftp_wire.hpp"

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

using namespace sftp_wire;

namespace {

// Without a limits answer, the sizes every server must accept.
constexpr uint32_t kDefaultChunk = 32768;
// Requests of one transfer in flight at once.
constexpr size_t kDepth = 32;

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
