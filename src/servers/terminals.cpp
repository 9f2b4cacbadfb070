#include "servers/terminals.hpp"

#include <fmt/format.h>

#include <future>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/state.hpp"
#include "servers/session_cache.hpp"
#include "servers/sh_line.hpp"

namespace th::servers {

std::shared_ptr<TerminalEntry> Terminals::get(const std::string& id) const {
    auto e = find(id);
    if (!e) throw error_msg("terminal closed");
    return e;
}

std::vector<std::shared_ptr<TerminalEntry>> Terminals::remove_server(const std::string& server_id) {
    std::vector<std::shared_ptr<TerminalEntry>> out;
    for (const auto& id : keys()) {
        auto e = find(id);
        if (e && e->server_id == server_id && (e = take(id))) out.push_back(std::move(e));
    }
    return out;
}

std::pair<uint32_t, uint32_t> clamp_terminal_size(uint32_t cols, uint32_t rows) {
    return {std::max<uint32_t>(cols, 20), std::max<uint32_t>(rows, 5)};
}

namespace {

// What the channel's sink and the opening command share. The terminal ends once: the first end of
// file, close or failure after it opened removes the entry and emits "terminal-exit".
struct TermLife {
    std::mutex mu;
    bool opened = false;
    bool ended = false;          // seen while still opening
    bool exit_sent = false;
    std::string failure;         // why the opening failed
};

void finish(AppState& st, Terminals& terms, const std::string& id, TermLife& life) {
    {
        std::lock_guard lk(life.mu);
        if (life.exit_sent) return;
        life.exit_sent = true;
    }
    auto e = terms.take(id);
    st.events.emit("terminal-exit", Json{{"termId", id}});
    // The entry may hold the last reference to the connection: never let it go on the driver thread.
    if (e) st.exec.spawn([e] {});
}

}  // namespace

std::string terminal_open(AppState& st, SessionCache& sv, const std::string& server_id, uint32_t cols, uint32_t rows) {
    auto session = sv.get_or_connect(st, server_id);
    auto [c, r] = clamp_terminal_size(cols, rows);
    const std::string id = new_uuid();
    auto life = std::make_shared<TermLife>();
    Terminals* terms = &sv.terminals();
    AppState* stp = &st;
    auto ch = session->open_channel([stp, terms, id, life](ChannelMsg&& m) {
        switch (m.kind) {
            case ChannelMsg::Kind::Data:
            case ChannelMsg::Kind::ExtData: {
                Json payload = Json::object();
                payload["termId"] = id;
                payload["data"] = base64(m.bytes);
                stp->events.emit("terminal-data", payload);
                break;
            }
            case ChannelMsg::Kind::Eof:
            case ChannelMsg::Kind::Closed:
            case ChannelMsg::Kind::Failed: {
                {
                    std::lock_guard lk(life->mu);
                    if (!life->opened) {
                        life->ended = true;
                        if (life->failure.empty()) life->failure = m.bytes.empty() ? "channel closed" : m.bytes;
                        return;
                    }
                }
                finish(*stp, *terms, id, *life);
                break;
            }
            default:  // exit status, signals, request replies
                break;
        }
    }, ChannelUse::Terminal);
    ch->wait_open();
    ch->request_pty("xterm-256color", c, r);
    ch->shell();
    // Ready once the channel is open and both requests have gone out.
    std::future<void> ready = ch->write_acked({});
    bool ok = ready.wait_for(sv.connect_options().connect_timeout) == std::future_status::ready;
    if (ok) {
        try {
            ready.get();
        } catch (const AppError&) {
            ok = false;
        }
    }
    bool ended;
    {
        std::lock_guard lk(life->mu);
        if (!ok) {
            life->exit_sent = true;  // nothing was announced, nothing ends
            std::string why = life->failure.empty() ? std::string("channel open timed out") : life->failure;
            ch->close();
            throw AppError::ssh(why);
        }
        life->opened = true;
        ended = life->ended;
    }
    terms->put(id, std::make_shared<TerminalEntry>(TerminalEntry{server_id, ch}));
    // The shell ended before the terminal was listed: end it the usual way.
    if (ended) finish(st, *terms, id, *life);
    log_activity(st, "info", "terminal", fmt::format("Terminal opened on {}", session->server.name), "");
    return id;
}

void terminal_write(SessionCache& sv, const std::string& term_id, const std::string& data) {
    auto e = sv.terminals().get(term_id);
    // One write's bytes leave whole before the next write's start: the channel sends its writes in order.
    e->writer->write_acked(data).get();
}

void terminal_resize(SessionCache& sv, const std::string& term_id, uint32_t cols, uint32_t rows) {
    auto e = sv.terminals().get(term_id);
    auto [c, r] = clamp_terminal_size(cols, rows);
    e->writer->window_change(c, r);
}

void terminal_close(SessionCache& sv, const std::string& term_id) {
    auto e = sv.terminals().take(term_id);
    if (e) e->writer->close();
}

}  // namespace th::servers
