#include "servers/sftp_wire.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/error_codes.hpp"
#include "core/ids.hpp"

namespace th::servers {

using namespace sftp_wire;

namespace {

constexpr std::string_view kTempMark = ".thb-";

// 16 random hex digits. One call for the system's random bytes: a name made for every file of a
// deploy, where a new UUID each time cost several system calls more.
std::string random_hex16() {
    unsigned char b[8];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        std::string id = new_uuid();
        id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
        return id.substr(0, 16);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (size_t i = 0; i < sizeof b; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 15];
    }
    return out;
}

bool is_regular(const SftpAttrs& a) { return a.permissions && (*a.permissions & 0170000) == 0100000; }

}  // namespace

std::string temp_path_beside(const std::string& path, std::string_view mark) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 200) name.resize(200);
    return dir + "." + name + std::string(kTempMark) + (std::string(mark.substr(0, 15)) + random_hex16()).substr(0, 16);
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

}  // namespace th::servers
