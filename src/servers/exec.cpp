/*
 * Runs commands over an SSH session and builds the command lines for them. The run functions meet
 * in pump_command, which starts a channel, ends its input and reads messages until the channel
 * closes or the deadline passes. Root commands first pass through sudo_wrap, whose line and
 * standard input text must be sent together. The quoting and checking helpers at the end turn
 * values into single shell words or refuse them.
 */
#include "servers/exec.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/text.hpp"

namespace th::servers {

// The code is null when the server reported no exit status, so a reader can tell that from exit 0.
Json CmdOutput::to_json() const {
    Json j = Json::object();
    j["stdout"] = stdout_text;
    j["stderr"] = stderr_text;
    j["code"] = code ? Json(*code) : Json(nullptr);
    return j;
}

namespace {

// Sends the command and hands each piece of output to `on_data` (true for standard error) until the
// channel closes; gives the exit status when the server reported one.
template <class OnData>
std::optional<int32_t> pump_command(const std::shared_ptr<SshSession>& session, const std::string& command,
                                    const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                                    OnData&& on_data) {
    auto ch = start_command(session, command, stdin_text);
    // Ends standard input right after the text start_command wrote, so a command that reads to the
    // end of its input finishes instead of waiting until the limit.
    ch->send_eof();
    // One fixed deadline for the whole loop: output that keeps arriving does not extend it.
    const auto deadline = Clock::now() + limit;
    std::optional<int32_t> code;
    for (;;) {
        std::optional<ChannelMsg> m = ch->recv(deadline);
        // No message means the deadline passed. The text gives whole seconds, rounded down: a
        // limit of 1500 ms reads "1s".
        if (!m) {
            ch->close();
            throw AppError::ssh(fmt::format("command timed out after {}s",
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        switch (m->kind) {
            case ChannelMsg::Kind::Data:
            case ChannelMsg::Kind::ExtData:
                on_data(m->kind == ChannelMsg::Kind::ExtData, m->bytes);
                break;
            // The status is only remembered here. Output may still follow it, so the loop goes on
            // until Closed; returning now could lose the tail.
            case ChannelMsg::Kind::ExitStatus:
                code = m->code;
                break;
            case ChannelMsg::Kind::Failed:
                throw AppError::ssh(m->bytes);
            case ChannelMsg::Kind::Closed:
                return code;
            // A command ended by a signal leaves `code` empty, which reaches the caller as no exit
            // status.
            case ChannelMsg::Kind::ExitSignal:
            case ChannelMsg::Kind::Eof:
                break;
        }
    }
}

}  // namespace

std::shared_ptr<Channel> start_command(const std::shared_ptr<SshSession>& session, const std::string& command,
                                       const std::optional<std::string>& stdin_text) {
    auto ch = session->open_channel();
    ch->exec(command);
    if (stdin_text) ch->write(*stdin_text);
    // A command's time limit is its own: the wait for the server to take the channel is not part of it.
    ch->wait_open();
    return ch;
}

// Collects both streams. When pump_command throws, on a timeout for instance, the output gathered
// so far is lost with `result`; only the observer has seen it.
RawOutput run_command_raw(const std::shared_ptr<SshSession>& session, const std::string& command,
                          const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                          const OutputObserver& observer) {
    RawOutput result;
    result.code = pump_command(session, command, stdin_text, limit, [&](bool is_err, const std::string& bytes) {
        // The observer gets each piece, including those the full buffer below drops.
        if (observer) observer(lossy_utf8(bytes));
        // Each stream has its own buffer and limit. With 8,388,607 bytes held, a piece of 1,000 is
        // still added, making 8,389,607, and the next one is dropped.
        std::string& buf = is_err ? result.err : result.out;
        // A chunk that starts below the limit is kept whole; later ones are dropped.
        if (buf.size() < kOutputLimit) buf += bytes;
    });
    return result;
}

std::optional<int32_t> run_command_streamed(const std::shared_ptr<SshSession>& session, const std::string& command,
                                           const std::optional<std::string>& stdin_text,
                                           std::chrono::milliseconds limit, const RawSink& sink) {
    return pump_command(session, command, stdin_text, limit, [&](bool is_err, const std::string& bytes) {
        if (!is_err) sink(bytes);
    });
}

// Decodes once the streams are complete, so a character whose bytes arrived in two pieces comes
// out whole.
CmdOutput run_command(const std::shared_ptr<SshSession>& session, const std::string& command,
                      const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                      const OutputObserver& observer) {
    RawOutput raw = run_command_raw(session, command, stdin_text, limit, observer);
    return {lossy_utf8(raw.out), lossy_utf8(raw.err), raw.code};
}

CmdOutput exec(const std::shared_ptr<SshSession>& session, const std::string& command,
               std::chrono::milliseconds limit) {
    return run_command(session, command, std::nullopt, limit);
}

CmdOutput exec_as_root(const std::shared_ptr<SshSession>& session, const std::string& command,
                       std::chrono::milliseconds limit) {
    RawOutput raw = exec_as_root_raw(session, command, limit);
    return {lossy_utf8(raw.out), lossy_utf8(raw.err), raw.code};
}

// The wrapped line and its input belong together: without that input, sudo -S would find no
// password to read.
RawOutput exec_as_root_raw(const std::shared_ptr<SshSession>& session, const std::string& command,
                           std::chrono::milliseconds limit) {
    Wrapped w = sudo_wrap(session->server, session->sudo_password, command);
    return run_command_raw(session, w.command, w.stdin_text, limit);
}

// Searches the displayed text instead of comparing it, since display() may put words such as "SSH:
// " before the code.
bool runs_no_commands(const AppError& e) {
    return e.display().find(codes::NO_REMOTE_COMMANDS) != std::string::npos;
}

bool runs_without_sudo(const Server& server) {
    return server.username == "root" || !server.use_sudo;
}

namespace {

// How a command runs as root: the words before its script, the script's own first words, and what to
// feed on standard input. Nothing before it when no sudo is needed.
struct RootRoute {
    // Views of string literals, which live as long as the program. A view of a temporary string
    // would dangle once root_route returns.
    std::string_view words, preamble;
    std::optional<std::string> stdin_text;
};

RootRoute root_route(const Server& server, const std::optional<std::string>& sudo_password) {
    // Empty `words` are the sign that no sudo is needed; the three builders below test for it.
    if (runs_without_sudo(server)) return {};
    // Without a stored password, -n makes sudo fail at once instead of waiting for an answer
    // nobody can give.
    if (!sudo_password) return {"sudo -n sh -c", "", std::nullopt};
    // sudo -S reads the password from the channel's standard input; whatever remains there must not
    // reach the command (under NOPASSWD sudo reads nothing and `cat` would print the password).
    return {"sudo -S -p '' sh -c", "exec </dev/null; ", *sudo_password + "\n"};
}

}  // namespace

// For the command `id`: a root login gets `id`, sudo without a password gives `sudo -n sh -c
// 'id'`, and with one `sudo -S -p '' sh -c 'exec </dev/null; id'` plus the password line as input.
// Quoting comes after the preamble is joined on, so both form one script.
Wrapped sudo_wrap(const Server& server, const std::optional<std::string>& sudo_password,
                  const std::string& command) {
    RootRoute r = root_route(server, sudo_password);
    if (r.words.empty()) return {command, std::nullopt};
    return {std::string(r.words) + " " + shell_quote(std::string(r.preamble) + command), std::move(r.stdin_text)};
}

Wrapped sudo_wrap_keeping_input(const Server& server, const std::optional<std::string>& sudo_password,
                                const std::string& command) {
    RootRoute r = root_route(server, sudo_password);
    if (r.words.empty()) return {command, std::nullopt};
    // The preamble is left out here: its `exec </dev/null` would cut the command off from what the
    // caller sends later.
    return {std::string(r.words) + " " + shell_quote(command), std::move(r.stdin_text)};
}

Wrapped root_runner_of_arg(const Server& server, const std::optional<std::string>& sudo_password) {
    RootRoute r = root_route(server, sudo_password);
    if (r.words.empty()) return {R"(sh -c "$1")", std::nullopt};
    // The double quotes let the surrounding shell put its "$1" into the script as one word. With a
    // password this gives `sudo -S -p '' sh -c "exec </dev/null; $1"`. The result can hold single
    // quotes itself, so a caller placing it inside a quoted script must quote the whole.
    return {fmt::format(R"({} "{}$1")", r.words, r.preamble), std::move(r.stdin_text)};
}

// The search moves through the template alone, so a "{}" inside an inserted value stays as it is.
// For "cat {} | head -n {}" the places are found at 4 and 17, and the search resumes at 6 and 19.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    size_t i = 0;
    for (;;) {
        size_t at = tmpl.find("{}", i);
        if (at == std::string_view::npos) break;
        if (next == values.end()) throw std::logic_error("command template has more places than values");
        out.append(tmpl.substr(i, at - i));
        out.append(*next++);
        i = at + 2;
    }
    if (next != values.end()) throw std::logic_error("command template has fewer places than values");
    // After a place at the very end `i` equals the length, and substr then gives an empty tail.
    out.append(tmpl.substr(i));
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', still one word.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// "/var/log" stays '/var/log', while "-name" becomes './-name' and an empty path './'.
std::string quote_path_operand(std::string_view path) {
    if (!path.empty() && path[0] == '/') return shell_quote(path);
    return shell_quote("./" + std::string(path));
}

void validate_arg(std::string_view value, std::string_view what) {
    // The empty test must stand first, since it guards value[0]. A length of 256 passes, 257 does
    // not.
    bool ok = !value.empty() && value.size() <= 256 && value[0] != '-';
    for (char c : value) {
        if (!ok) break;
        // Ranges are compared by byte, whatever the locale, so non-ASCII letters are refused.
        // "web@2:80" passes; "a b" fails at the space.
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("._-@:/+").find(c) != std::string_view::npos;
    }
    if (!ok) throw error_msg(fmt::format("invalid {}: {}", what, value));
}

}  // namespace th::servers
