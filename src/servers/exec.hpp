#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "servers/ssh_session.hpp"

namespace th::servers {

// What one remote command gave: both streams as UTF-8 (invalid bytes replaced by U+FFFD, each cut at
// 8 MiB) and the exit status when the server reported one.
struct CmdOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int32_t> code;
    Json to_json() const;  // {"stdout", "stderr", "code" (or null)}
};

constexpr size_t kOutputLimit = 8 * 1024 * 1024;

// The same with both streams as the raw bytes that arrived (each cut at 8 MiB).
struct RawOutput {
    std::string out, err;
    std::optional<int32_t> code;
};

// Called for each output chunk of either stream, in arrival order, decoded as UTF-8.
using OutputObserver = std::function<void(const std::string& chunk)>;

// Runs one command on its own channel of the session's connection. The time limit counts from the
// moment the request is sent (once the connection had a place for the channel and the server took
// it, see SshSession::open_channel); when it passes, the channel is closed and "SSH: command timed
// out after <n>s" is thrown with the limit in whole seconds. A non-zero exit is not an error. Throws
// AppError Ssh.
CmdOutput run_command(const std::shared_ptr<SshSession>& session, const std::string& command,
                      const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                      const OutputObserver& observer = {});
RawOutput run_command_raw(const std::shared_ptr<SshSession>& session, const std::string& command,
                          const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                          const OutputObserver& observer = {});
// Called for each piece of a command's standard output, the bytes as they arrived.
using RawSink = std::function<void(std::string_view bytes)>;
// Runs one command as run_command does, handing its standard output to `sink` piece by piece and
// keeping none of it (the sink bounds what it keeps); standard error is dropped. Gives the exit status
// when the server reported one.
std::optional<int32_t> run_command_streamed(const std::shared_ptr<SshSession>& session, const std::string& command,
                                           const std::optional<std::string>& stdin_text,
                                           std::chrono::milliseconds limit, const RawSink& sink);
// Starts one command on its own channel as run_command does, feeds it `stdin_text`, and hands over
// the channel with its standard input still open: the caller writes more (Channel::write), ends it
// (Channel::send_eof) and reads the messages (Channel::recv). Throws AppError Ssh.
std::shared_ptr<Channel> start_command(const std::shared_ptr<SshSession>& session, const std::string& command,
                                       const std::optional<std::string>& stdin_text);
// As the login user, nothing on standard input.
CmdOutput exec(const std::shared_ptr<SshSession>& session, const std::string& command,
               std::chrono::milliseconds limit);
// As root: through sudo unless the login user is root or the server does not use sudo.
CmdOutput exec_as_root(const std::shared_ptr<SshSession>& session, const std::string& command,
                       std::chrono::milliseconds limit);
RawOutput exec_as_root_raw(const std::shared_ptr<SshSession>& session, const std::string& command,
                           std::chrono::milliseconds limit);

// The failure of a command that never ran: the account runs no commands (see Channel::exec).
bool runs_no_commands(const AppError& e);

// The login user is root, or the server is not set to use sudo.
bool runs_without_sudo(const Server& server);

struct Wrapped {
    std::string command;
    std::optional<std::string> stdin_text;
};
// The command line that runs `command` as root, and what to feed it on standard input. With a sudo
// password, sudo reads it from standard input and the command itself gets /dev/null there, so it never
// sees the password.
Wrapped sudo_wrap(const Server& server, const std::optional<std::string>& sudo_password,
                  const std::string& command);

// As sudo_wrap, for a command that reads its standard input while it runs: what the caller sends
// after the returned text reaches the command. With a sudo password that text is the password line,
// which sudo reads only when it asks for one (not for a user who needs none): the command passes over
// whatever comes before a mark that only the caller and the command know, and never shows it.
Wrapped sudo_wrap_keeping_input(const Server& server, const std::optional<std::string>& sudo_password,
                                const std::string& command);

// For a command line of the login user's that carries a script in its "$1" (`sh -c '...' name
// <script>`): the words there that run "$1" as root (the script itself, unquoted again), and what
// to feed the command on standard input.
Wrapped root_runner_of_arg(const Server& server, const std::optional<std::string>& sudo_password);

// Fills each "{}" of a fixed command text, in order, with the next value. Nothing else in the text is
// special, so a docker format such as '{{json .}}' reaches the server as written. Values that a
// template has no place for are a programming error (std::logic_error), as are places left empty.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> values);

// One POSIX shell word for any text.
std::string shell_quote(std::string_view text);
// One shell word naming the same path that a program can never read as an option, for programs that
// know no "--" (find, test): a path that does not begin with "/" is given as "./path".
std::string quote_path_operand(std::string_view path);
// A value used as a bare command argument: 1 to 256 bytes of ASCII letters, digits and "._-@:/+", not
// starting with "-". Throws error_msg("invalid <what>: <value>").
void validate_arg(std::string_view value, std::string_view what);

}  // namespace th::servers
