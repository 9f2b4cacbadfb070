#pragma once
// The shell scripts that reach a server's files as root. A folder that another user may write holds
// names that user can replace at any moment (a link to /etc/shadow in place of the file root is about
// to write), so root never acts on such a name twice: folders are entered one name at a time and
// pinned (every later step is relative to the folder entered), a link is followed only where nobody
// but root or the user that sudo acts for could have put it, and a file is written, given its owner
// and mode, and checked through the descriptor that was opened, never again by its name. The scripts
// are POSIX sh with GNU coreutils and Linux's /dev/fd.
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/records.hpp"

namespace th::servers {

// Whether the server's root route runs as root: the login user is root, or works through sudo.
bool acts_as_root(const Server& server);

// The functions the scripts below start with, for scripts of other subsystems:
//   th_enter PATH [make]  enters the folder PATH (absolute, or from the current folder), one name at a
//                         time; with "make", missing folders are made on the way (as mkdir -p does)
//   th_file PATH          enters PATH's folder and sets th_name to the file's name there; a link in
//                         its place is followed the same way
//   th_same NAME          whether NAME itself (in the current folder; a link never is) is the file
//                         open on fd 3
//   th_fail NAME REASON   says "<current folder>/NAME: REASON" on standard error and fails
// Each complains on standard error with "<path>: <reason>" and fails. Links are followed only in a
// folder owned by root (or by the user sudo acts for) that no group or other user may write, 40 at
// most; th_hops counts them. They use fd 7 (and th_same reads fd 3).
std::string_view root_path_functions();

// Prints at most `limit` bytes of the file at `path`; a missing file says
// "<path>: No such file or directory".
std::string root_read_script(const std::string& path, uint64_t limit);
// Writes the content of `source` into the file at `path`: an existing file keeps its inode, owner and
// mode (the content goes into it, as a redirection would), a new one is made with the umask. `source`
// is removed whatever happens.
std::string root_write_script(const std::string& source, const std::string& path);
// The remote file browser's operations (as mkdir -p, touch, rm -rf and mv do them). Standard error is
// folded into standard output.
std::string root_mkdir_script(const std::string& path);
std::string root_touch_script(const std::string& path);
std::string root_delete_script(const std::string& path);
std::string root_rename_script(const std::string& from, const std::string& to);

}  // namespace th::servers
