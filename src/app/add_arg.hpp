#pragma once
#include <optional>
#include <string>
#include <vector>

namespace th::app {

// The folder given with `--add <folder>`, or none. `args` starts with the program path. Only the first
// exact "--add" counts; the value is trimmed of white space and of double quotes at both ends and is
// otherwise kept as written (a relative path stays relative).
std::optional<std::string> parse_add_arg(const std::vector<std::string>& args);

// Why a value given to --add cannot be added, or none. The page takes only text: a folder name that
// is not UTF-8 would reach it with U+FFFD in place of the odd bytes, naming another folder.
std::optional<std::string> add_value_refusal(const std::string& value);

// The refusal of the value parse_add_arg reads (after the first "--add"), or none.
std::optional<std::string> add_arg_refusal(const std::vector<std::string>& args);

// Whether the first argument selects `mode` ("--serve", "--list-commands"); anywhere else the word is
// a value, e.g. a folder given to --add.
bool first_arg_is(const std::vector<std::string>& args, const char* mode);

// The arguments (after the program path) that a restart after an update starts the program with: this
// launch's, in order, without --add and its folder (this launch has handed that folder over already).
// With `port`, the headless server's actual port replaces any --port, so the restarted program answers
// where the page left it.
std::vector<std::string> relaunch_args(const std::vector<std::string>& args, std::optional<int> port);

}  // namespace th::app
