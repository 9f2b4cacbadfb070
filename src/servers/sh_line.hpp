#pragma once
// A server runs every command line through the login user's own shell, which may be any shell (bash,
// dash, zsh, mksh, fish, tcsh, a nologin that refuses them all), and whose start-up files may print.
// The program's commands are POSIX sh scripts: fish reads quotes otherwise, csh ends a quoted text at a
// line's end and runs the rest as commands of its own. So the login shell is given a line in which it
// sees one program name and one quoted word that no shell treats specially (the script carried in
// Base64), and the sh it starts marks where the command's own output begins on both streams.
#include <cstddef>
#include <string>
#include <string_view>

namespace th::servers {

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);

// A new mark: letters and digits that no start-up file prints.
std::string new_output_mark();

// The line that has any login shell start /bin/sh with `script` and nothing else, and has that sh
// print `mark` on standard error and then on standard output before the script runs.
std::string sh_line(std::string_view script, std::string_view mark);

// The longest script whose line stays within what Linux takes as one argument (131,072 bytes, with
// room to spare): sshd hands the whole line to the login shell as one.
inline constexpr std::size_t kScriptBytes = 96'000;

// A command's own output, told apart from what the login shell and its start-up files printed before
// it: each stream's bytes up to its mark are dropped.
class OwnOutput {
  public:
    explicit OwnOutput(std::string mark) : mark_(std::move(mark)) {}
    // The command's part of a piece of stream 0 (output) or 1 (error output); empty while the
    // stream's mark is still to come.
    std::string take(int stream, std::string bytes);
    // Whether the sh ran: its mark came on standard output.
    bool began() const { return open_[0]; }
    // What the server printed instead, on either stream, as one line of plain text (cut short).
    std::string said() const;

  private:
    std::string mark_;
    bool open_[2] = {false, false};
    std::string pending_[2];  // the tail of a stream that may hold the start of its mark
    std::string before_[2];   // each stream's first bytes before its mark, for said()
};

}  // namespace th::servers
