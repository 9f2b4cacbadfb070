#pragma once
#include <string>

namespace th::bridge {

// In a browser the page cannot open the system's folder or file picker: the user types the path in
// the page's own dialog, and the answer is checked here as the picker would have let it be chosen:
// a full path to something that exists, of the kind asked for, that this program can read.
// Throws AppError "<code>::<path>" with the code
//   PATH_INVALID      a NUL byte, or too long for the system
//   PATH_NOT_ABSOLUTE not a full path
//   PATH_MISSING      nothing there
//   PATH_IS_FILE      a folder was asked for and a file is there
//   PATH_IS_FOLDER    a file was asked for and a folder is there
//   PATH_NOT_FILE     neither a folder nor a regular file (a device, a pipe, a socket)
//   PATH_UNREADABLE   there, of the right kind, but this program may not read it
void check_typed_path(const std::string& path, bool directory);

}  // namespace th::bridge
