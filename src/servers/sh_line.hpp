#pragma once
// A server runs every command line through the login user's own shell, which may be any shell (bash,
// dash, zsh, mksh, fish, tcsh, csh, elvish, a nologin that refuses them all), and whose start-up files
// may print. The program's commands are POSIX sh scripts: fish reads quotes otherwise, csh ends a
// quoted text at a line's end and runs the rest as commands of its own. So the login shell is given a
// line in which it sees one program name and quoted words that no shell treats specially: a short sh
// script, and the command carried in Base64, in words of a few kilobytes (csh refuses a word of
// about 8 KB). The sh it starts decodes the command with the server's `base64` and runs it only when
// what came back is the command whole: the mark on its first and last line, and its length. It marks
// where the command's own output begins on both streams, and where it ends, with the command's exit
// status on standard output: some login shells report another status than their sh's (elvish turns
// any failure into 2) and add words of their own after it ends.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace th::servers {

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);

// A new mark: letters and digits that no start-up file prints.
std::string new_output_mark();

// The line that has any login shell start /bin/sh with `script` and nothing else, and has that sh
// print `mark` on standard error and then on standard output before the script runs, and after it
// `mark` and ":" on standard error, then `mark`, ":" and the script's exit status on standard output.
// When `base64 -d` fails or gives back anything but the script, the sh prints the mark with "-"
// after its first three letters on standard output and what `base64` gave before the script on
// standard error, and runs nothing.
std::string sh_line(std::string_view script, std::string_view mark);

// The longest script whose line stays within what Linux takes as one argument (131,072 bytes, with
// room to spare): sshd hands the whole line to the login shell as one.
inline constexpr std::size_t kScriptBytes = 96'000;

// A command's own output, told apart from what the login shell and its start-up files printed before
// it and after it: each stream's bytes up to its mark and from its end mark on are dropped.
class OwnOutput {
  public:
    explicit OwnOutput(std::string mark);
    // The command's part of a piece of stream 0 (output) or 1 (error output); empty while the
    // stream's mark is still to come, and for what may be the start of its end mark.
    std::string take(int stream, std::string bytes);
    // The stream ended without its end mark: what was held back as its possible start is the
    // command's own after all.
    std::string rest(int stream);
    // Whether the sh ran: its mark came on standard output.
    bool began() const { return state_[0] != State::Before && !undecoded_; }
    // Whether the sh could not decode the command (and so ran nothing).
    bool undecoded() const { return undecoded_; }
    // The command's exit status as its sh told it after its end; none when the sh did not get there.
    std::optional<int> status() const;
    // What the server printed instead, on either stream, as one line of plain text (cut short).
    std::string said() const;

  private:
    enum class State { Before, Open, Ended };
    std::string mark_, end_, undecoded_mark_;
    State state_[2] = {State::Before, State::Before};
    bool undecoded_ = false;
    std::string pending_[2];  // the tail of a stream that may hold the start of its mark or end mark
    std::string before_[2];   // each stream's first bytes before its mark, for said()
    std::string after_;       // standard output's bytes after its end mark (the status)
};

}  // namespace th::servers
