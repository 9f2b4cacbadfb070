/*
 * Moves SFTP packets between a byte stream and the requests waiting on them. Outgoing,
 * send_request registers a promise under a fresh id and then frames the packet; incoming, on_msg
 * passes channel data to feed, which cuts it into packets for deliver to match by id. A reply goes
 * either to a single future in pending or to a shared queue named in routed. Once end has recorded
 * a loss, waiters are failed and new requests throw that same error. Where both locks are needed,
 * the core's mutex is taken before a queue's.
 */
#include "servers/sftp_wire.hpp"

#include <fmt/format.h>

namespace th::servers {

namespace sftp_wire {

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

}  // namespace sftp_wire

using namespace sftp_wire;

namespace {

// A reply larger than this is a broken or hostile server.
constexpr uint32_t kMaxIncoming = 16u * 1024 * 1024;

}  // namespace

void SftpCore::end(AppError why) {
    std::lock_guard lk(mu);
    // The first reason wins: a close arriving after a failure does not replace the error already
    // recorded.
    if (lost) return;
    lost = why;
    for (auto& [id, p] : pending) p.set_exception(std::make_exception_ptr(why));
    pending.clear();
    for (auto& [id, r] : routed) {
        // One queue may appear under several ids, so its own lost is set only once, while every
        // pass may notify again.
        std::lock_guard qlk(r.first->mu);
        if (!r.first->lost) r.first->lost = why;
        r.first->cv.notify_all();
    }
    routed.clear();
    if (version) version->set_exception(std::make_exception_ptr(why));
    version.reset();
}

void SftpCore::on_msg(ChannelMsg&& m) {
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

void SftpCore::feed(const std::string& bytes) {
    if (buf.size() == pos) {
        buf.clear();
        pos = 0;
    }
    buf.append(bytes);
    while (buf.size() - pos >= 4) {
        Cursor c{std::string_view(buf).substr(pos, 4)};
        uint32_t len = c.u32();
        // Checked before waiting for the body, so a bad length cannot make the buffer grow towards
        // it. The minimum of 1 also guarantees the type byte that deliver reads.
        if (len < 1 || len > kMaxIncoming) {
            end(bad_message());
            return;
        }
        // The packet is incomplete: pos stays on its length field, and the next call parses it
        // again with more bytes.
        if (buf.size() - pos - 4 < len) break;
        std::string_view pkt(buf.data() + pos + 4, len);
        pos += 4 + len;
        deliver(pkt);
    }
    // Consumed bytes are dropped only past 1 MiB, which avoids shifting the remainder after each
    // packet.
    if (pos > (1u << 20)) {
        buf.erase(0, pos);
        pos = 0;
    }
}

void SftpCore::deliver(std::string_view pkt) {
    uint8_t type = static_cast<uint8_t>(pkt[0]);
    std::lock_guard lk(mu);
    // A version reply carries no request id, so it must be handled before the id is read.
    if (type == FXP_VERSION) {
        if (version) version->set_value(Reply{type, std::string(pkt.substr(1))});
        version.reset();
        return;
    }
    // One type byte plus four id bytes; anything shorter cannot be matched and is dropped.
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
    // Its waiter waits only while nothing is there: a reply behind others wakes nobody.
    bool first;
    {
        std::lock_guard qlk(r->second.first->mu);
        first = r->second.first->replies.empty();
        r->second.first->replies.emplace_back(r->second.second, Reply{type, std::string(pkt.substr(5))});
    }
    // Notify before erasing, since the map entry may hold the last reference to the queue.
    if (first) r->second.first->cv.notify_all();
    routed.erase(r);
}

namespace sftp_wire {

Request send_request(Channel& ch, SftpCore& core, uint8_t type, std::string_view body, std::string* held) {
    std::string pkt;
    pkt.reserve(9 + body.size());
    // The length counts type, id and body but not itself: a 10-byte body gives 15, and 19 bytes in
    // total.
    put_u32(pkt, static_cast<uint32_t>(5 + body.size()));
    pkt.push_back(char(type));
    Request r;
    {
        std::lock_guard lk(core.mu);
        // Checked under the same lock as the insertion, so no promise can be added after end has
        // emptied the table.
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
        // Forgetting the id makes a late reply fall through deliver unnoticed.
        core.pending.erase(r.id);
        throw AppError::sftp("Timeout");
    }
    return r.reply.get();
}

AppError status_error(const Reply& rep) {
    Cursor c{rep.body};
    uint32_t code = c.u32();
    std::string_view msg = c.str();
    std::string_view name = status_name(code);
    if (msg.empty() || msg == name) return AppError::sftp(std::string(name));
    return AppError::sftp(fmt::format("{}: {}", name, msg));
}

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

}  // namespace sftp_wire

}  // namespace th::servers
