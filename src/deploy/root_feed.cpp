#include "deploy/root_feed.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "deploy/root_put.hpp"

namespace th::deploy {

namespace {

using PutFailure = servers::SftpHandle::PutFailure;
using Clock = std::chrono::steady_clock;

// A read of a local file: one piece of the feed.
constexpr std::size_t kPiece = 256 << 10;
// What gathers before it goes to the channel: many small files go out together.
constexpr std::size_t kGather = 64 << 10;
// What may wait for the connection at most, beyond what the channel's window takes. The reading of a
// file runs no further ahead of what the server has taken: a file changed while it is still on its
// way is then read again, as an SFTP upload does, and not sent as it was long before.
constexpr std::size_t kAhead = 1 << 20;
// What may be on its way to root beyond the files root said are in place. The server's sshd holds
// what root has not read yet, and moves all it holds again and again as more comes: sent far
// ahead of root, many small files cost its sshd more than they cost root.
constexpr uint64_t kLag = 1 << 20;
// Reads of a file whose content changed while it was read, before it fails (as an SFTP upload).
constexpr unsigned kContentTries = 3;

AppError timed_out(std::chrono::milliseconds limit) {
    return AppError::ssh(
        fmt::format("command timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// The placer's side, as the reading thread hears it.
struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t fed = 0;     // files handed to root whole
    std::size_t placed = 0;  // files root said are in place
    bool ready = false, stopped = false, ended = false;
    bool abandoned = false;  // the feeder gave up on the link: nothing more will be heard
    bool closing = false;    // everything was sent: only the placer's end is awaited
    std::optional<bool> direct;  // the route the command said on its first line
    bool first_line = true;
    // The folder check's answer after the route: its items, each ended by a NUL byte, then an empty
    // one and its exit status. Until it is whole, what comes is its.
    bool check_expected = false, checking = false;
    std::string check_raw;
    std::optional<FolderCheck> check;
    std::optional<std::string> password;  // written once root's route is said
    // Set when the feed begins: before, the placer has no file to tell of.
    std::size_t count = 0;
    std::function<void(std::size_t)> on_placed;
    std::optional<int32_t> code;
    std::string err;
    std::optional<AppError> lost;
};

// Takes what of `bytes` belongs to the folder check's answer, and moves `at` to its last byte.
void take_check(Heard& sh, std::string_view bytes, size_t& at) {
    const size_t was = sh.check_raw.size();
    sh.check_raw.append(bytes.substr(0, std::min(bytes.size(), servers::kOutputLimit)));
    // The end: an empty item (no real path is empty), then the status and its NUL.
    size_t end = std::string::npos, items = 0;
    for (size_t pos = 0, z; (z = sh.check_raw.find('\0', pos)) != std::string::npos; pos = z + 1) {
        if (z == pos) {
            end = sh.check_raw.find('\0', z + 1);
            items = pos;
            break;
        }
    }
    if (end == std::string::npos) {
        at += bytes.size() - 1;
        // An answer of no shape this program gives: none is taken.
        if (sh.check_raw.size() > servers::kOutputLimit) sh.checking = false;
        return;
    }
    FolderCheck got;
    const std::string status = sh.check_raw.substr(items + 1, end - items - 1);
    got.ok = status == "0";
    for (size_t pos = 0, z; pos < items && (z = sh.check_raw.find('\0', pos)) != std::string::npos; pos = z + 1)
        got.real.push_back(sh.check_raw.substr(pos, z - pos));
    sh.check = std::move(got);
    sh.checking = false;
    at += end + 1 - was - 1;
    std::string().swap(sh.check_raw);
    sh.cv.notify_all();
}

// The command's first line (its route), then the placer's count of files in place, line by line,
// until the channel ends. While files it was given wait for it, it must say something within `limit`:
// it tells its count whenever it reads, and that it still works during a long copy of its own.
void hear(servers::Channel& ch, Heard& sh, std::chrono::milliseconds limit) {
    std::string line;
    auto since = Clock::now();
    std::size_t seen = 0;
    for (;;) {
        std::optional<servers::ChannelMsg> m = ch.recv(Clock::now() + std::chrono::milliseconds(250));
        std::unique_lock lk(sh.mu);
        const bool waiting = !sh.ready || sh.placed < sh.fed || sh.closing;
        if (!waiting || sh.placed != seen || (m && m->kind == servers::ChannelMsg::Kind::Data)) since = Clock::now();
        seen = sh.placed;
        if (!m) {
            if (sh.abandoned) return;
            if (waiting && Clock::now() - since > limit) {
                // Every file in place and said so: only the placer's end went unheard.
                if (sh.placed < sh.count || sh.stopped)
                    sh.lost = timed_out(limit);
                return;
            }
            continue;
        }
        using Kind = servers::ChannelMsg::Kind;
        if (m->kind == Kind::Data) {
            std::size_t upto = sh.placed;
            for (size_t at = 0; at < m->bytes.size(); ++at) {
                const char c = m->bytes[at];
                if (sh.checking) {
                    take_check(sh, std::string_view(m->bytes).substr(at), at);
                    continue;
                }
                if (c != '\n') {
                    if (line.size() < 64) line += c;
                    continue;
                }
                // The route comes first, from the program's own script; before "ready" whatever runs
                // the placer speaks (a perl wrapper's notice, say), not the placer: none of it is a count.
                if (std::exchange(sh.first_line, false)) {
                    if (line == "direct" || line == "root") sh.direct = line == "direct";
                    if (line == "root" && sh.password) ch.write(*std::exchange(sh.password, std::nullopt) + "\n");
                    sh.checking = sh.check_expected && sh.direct.has_value();
                } else if (!sh.ready) {
                    sh.ready = line == "ready";
                } else if (line == "!") {
                    sh.stopped = true;
                } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    upto = std::min(sh.count, std::max(upto, static_cast<std::size_t>(std::strtoull(line.c_str(), nullptr, 10))));
                }
                line.clear();
            }
            const bool grew = upto != sh.placed;
            sh.placed = upto;
            sh.cv.notify_all();
            auto placed = grew ? sh.on_placed : nullptr;
            lk.unlock();
            if (placed) placed(upto);
        } else if (m->kind == Kind::ExtData) {
            if (sh.err.size() < 4096) sh.err += m->bytes;
        } else if (m->kind == Kind::ExitStatus) {
            sh.code = m->code;
        } else if (m->kind == Kind::Failed) {
            // A write after root ended is refused: its exit status tells what happened.
            if (!sh.code) sh.lost = AppError::ssh(m->bytes);
            return;
        } else if (m->kind == Kind::Closed) {
            return;
        }
    }
}

// Root ended its part (it failed, or its command is gone): nothing more is sent.
struct RootEnded {};
// The link took nothing of what was sent for too long, or the channel is gone: unlike a file that could
// not be read, nothing more will come from the placer either.
struct LinkLost {
    AppError error;
};

// What goes to root, gathered and handed to the channel in large writes, no more than kAhead of it
// waiting for the connection at once.
class Feed {
  public:
    Feed(servers::Channel& ch, Heard& sh, std::chrono::milliseconds limit) : ch_(ch), sh_(sh), limit_(limit) {}

    std::string& out() { return out_; }
    // Bytes given to the feed so far.
    uint64_t given() const { return flushed_ + out_.size(); }
    void maybe_flush() {
        if (out_.size() >= kGather) flush();
    }
    void flush() {
        if (out_.empty()) return;
        const std::size_t n = out_.size();
        flushed_ += n;
        sent_.emplace_back(ch_.write_acked(std::exchange(out_, {})), n);
        waiting_ += n;
        auto since = Clock::now();
        while (!sent_.empty()) {
            const bool over = waiting_ > kAhead;
            if (sent_.front().first.wait_for(over ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0)) ==
                std::future_status::ready) {
                try {
                    sent_.front().first.get();
                } catch (const AppError& e) {
                    throw LinkLost{e};
                }
                waiting_ -= sent_.front().second;
                sent_.pop_front();
                since = Clock::now();
                continue;
            }
            if (!over) return;
            {
                std::lock_guard lk(sh_.mu);
                if (sh_.stopped || sh_.ended) throw RootEnded{};
            }
            if (Clock::now() - since > limit_) throw LinkLost{timed_out(limit_)};
        }
    }

  private:
    servers::Channel& ch_;
    Heard& sh_;
    std::chrono::milliseconds limit_;
    std::string out_;
    std::deque<std::pair<std::future<void>, std::size_t>> sent_;
    std::size_t waiting_ = 0;
    uint64_t flushed_ = 0;
};

// A file's content as pieces of the feed; read again from its start while it changes under the
// reading, a few times at most.
void feed_content(Feed& feed, const servers::ReadAt& content, char* buf) {
    for (unsigned tries = 1;; ++tries) {
        try {
            for (uint64_t off = 0;;) {
                const std::size_t n = std::min(content(off, buf, kPiece), kPiece);
                root_feed_piece(feed.out(), {buf, n});
                if (n == 0) return;
                off += n;
                feed.maybe_flush();
            }
        } catch (const servers::ContentChanged&) {
            if (tries >= kContentTries) throw error_code(codes::FILE_KEEPS_CHANGING);
            feed.out() += kRootFeedAgain;
        }
    }
}

}  // namespace

struct RunStarted::State {
    std::shared_ptr<servers::Channel> ch;
    Heard sh;
    std::future<void> reading;
    std::string mark, private_name;
    bool closed = false;
    Clock::time_point began = Clock::now();
};

RunStarted::RunStarted(const std::shared_ptr<servers::SshSession>& session, RunStart start,
                       std::chrono::milliseconds feed_stall)
    : st_(std::make_unique<State>()) {
    Heard& sh = st_->sh;
    sh.password = std::move(start.password);
    sh.check_expected = start.checks;
    st_->mark = std::move(start.mark);
    st_->private_name = std::move(start.private_name);
    try {
        st_->ch = servers::start_command(session, start.script, std::nullopt);
    } catch (const AppError& e) {
        sh.ended = true;
        sh.lost = e;
        return;
    }
    st_->reading = std::async(std::launch::async, [ch = st_->ch, &sh, feed_stall] {
        try {
            hear(*ch, sh, feed_stall);
        } catch (...) {
            std::lock_guard lk(sh.mu);
            sh.lost = current_exception_as_app_error();
        }
        std::lock_guard lk(sh.mu);
        sh.ended = true;
        sh.cv.notify_all();
    });
}

RunStarted::~RunStarted() { close(); }

void RunStarted::close() {
    if (!st_->ch || std::exchange(st_->closed, true)) return;
    {
        std::lock_guard lk(st_->sh.mu);
        st_->sh.abandoned = true;
    }
    st_->ch->close();
    if (st_->reading.valid()) st_->reading.wait();
}

std::optional<bool> RunStarted::direct(std::chrono::milliseconds limit) {
    Heard& sh = st_->sh;
    std::unique_lock lk(sh.mu);
    sh.cv.wait_until(lk, st_->began + limit, [&] { return sh.direct || sh.ended || !sh.first_line; });
    return sh.direct;
}

std::optional<FolderCheck> RunStarted::folder_check(std::chrono::milliseconds limit) {
    Heard& sh = st_->sh;
    std::unique_lock lk(sh.mu);
    sh.cv.wait_until(lk, st_->began + limit, [&] { return sh.check || sh.ended || (!sh.first_line && !sh.checking); });
    return sh.check;
}

bool RunStarted::ready(std::chrono::milliseconds limit) {
    Heard& sh = st_->sh;
    std::unique_lock lk(sh.mu);
    return sh.cv.wait_until(lk, st_->began + limit, [&] { return sh.ready || sh.ended; }) && sh.ready;
}

RootFeedResult feed_root(RunStarted& started, const DeployLimits& limits, std::size_t count,
                         const std::function<RootFeedFile(std::size_t)>& file,
                         const std::function<void(std::size_t)>& placed) {
    RootFeedResult result;
    RunStarted::State& st = *started.st_;
    Heard& sh = st.sh;
    // The command ends on every way out; its reading with it.
    struct Closing {
        RunStarted& started;
        ~Closing() { started.close(); }
    } closing{started};
    {
        // Nothing on the server changes before the placer says "ready": a perl that cannot do it (111),
        // fails, ends or says nothing in time leaves the files to the other route.
        std::unique_lock lk(sh.mu);
        sh.count = count;
        sh.on_placed = placed;
        if (!sh.cv.wait_until(lk, st.began + limits.placer_start, [&] { return sh.ready || sh.ended; }) || !sh.ready) {
            result.no_perl = true;
            sh.abandoned = true;
            return result;
        }
    }
    servers::Channel* const ch = st.ch.get();
    const std::string& mark = st.mark;
    const std::string& private_name = st.private_name;
    Feed feed(*ch, sh, limits.feed_stall);
    std::unique_ptr<char[]> buf(new char[kPiece]);
    std::optional<PutFailure> ours;  // a file of ours that could not be sent
    std::optional<AppError> broken;  // the channel refused what was sent
    std::size_t begun = 0;
    std::vector<std::string> names;  // of the files begun
    std::vector<uint64_t> ends;      // what the feed had given at the end of each file
    ends.reserve(count);
    feed.out() = mark + '\0';
    try {
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::unique_lock lk(sh.mu);
                auto room = [&] {
                    // The placer's count can run no further than the files it was given whole.
                    const std::size_t whole = std::min(sh.placed, ends.size());
                    const uint64_t taken = whole ? ends[whole - 1] : 0;
                    return sh.stopped || sh.ended || sh.placed == i || feed.given() - taken <= kLag;
                };
                if (!room()) {
                    lk.unlock();
                    feed.flush();
                    lk.lock();
                    // The placer tells how far it is each time it reads: silent that long while it has
                    // what to read, its link is gone (or it is stuck).
                    for (std::size_t seen = sh.placed; !room();) {
                        if (!sh.cv.wait_for(lk, limits.feed_stall, [&] { return room() || sh.placed != seen; }))
                            throw timed_out(limits.feed_stall);
                        seen = sh.placed;
                    }
                }
                if (sh.stopped || sh.ended) break;
            }
            try {
                RootFeedFile f = file(i);
                begun = i + 1;
                names.push_back(f.name);
                feed.out() += root_feed_record(f.folder, {f.name, f.mode});
                feed_content(feed, f.content, buf.get());
            } catch (const AppError& e) {
                // Root takes no part of it: its input ends within the file.
                ours = PutFailure{i, e};
                break;
            }
            ends.push_back(feed.given());
            feed.maybe_flush();
            std::lock_guard lk(sh.mu);
            sh.fed = i + 1;
        }
        feed.flush();
    } catch (const RootEnded&) {
    } catch (const LinkLost& e) {
        broken = e.error;
    } catch (const AppError& e) {
        broken = e;
    }
    {
        std::lock_guard lk(sh.mu);
        sh.closing = true;
        // A link that stopped taking what is sent stops the hearing too.
        if (broken) sh.abandoned = true;
    }
    ch->send_eof();
    st.reading.wait();

    std::lock_guard lk(sh.mu);
    // A write refused because root had ended already says nothing that root did not.
    if (broken && !sh.lost && !sh.stopped && !(sh.code && *sh.code != 0)) sh.lost = broken;
    const std::size_t at = std::min(sh.placed, count - 1);
    if (sh.lost || !sh.code) result.unsure = begun;
    if (sh.lost) {
        result.failure = PutFailure{at, *sh.lost};
    } else if (ours && sh.placed >= ours->index) {
        // Root stopped only because the file ended before its content did.
        result.failure = ours;
    } else if ((sh.code && *sh.code != 0) || sh.stopped) {
        std::string why = sh.err.empty() ? "failed" : sh.err;
        // The placer names the file, or its own private folder beside it, by its path on the server:
        // the run's message names the file already, and the private folder means nothing to the user.
        if (at < names.size() && !why.empty() && why[0] == '/') {
            for (const std::string& tail : {"/" + names[at] + ": ", "/" + private_name + ": "}) {
                const size_t cut = why.find(tail);
                if (cut != std::string::npos && cut < why.find('\n')) {
                    why.erase(0, cut + tail.size());
                    break;
                }
            }
        }
        while (!why.empty() && why.back() == '\n') why.pop_back();
        result.failure = PutFailure{at, AppError::ssh(truncate_output(why, 300))};
    } else if (ours) {
        result.failure = ours;
    } else if (sh.placed < count) {
        result.failure = PutFailure{at, AppError::ssh("failed")};
    }
    return result;
}

}  // namespace th::deploy
