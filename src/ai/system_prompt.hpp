#pragma once
// The instructions every chat turn gives the model: who it is, how it behaves, and what the
// conversation is attached to (the local project and its latest scan, the server, the deployment link).
#include <string>
#include <string_view>

#include "ai/turn.hpp"

namespace th::ai {

// Appended by an HTTP turn in plan mode, after the extensions' text.
inline constexpr std::string_view kPlanModeNote =
    "\n\nPLAN MODE: only inspect (read, search, logs). Do not change anything. Finish with a clear, "
    "numbered plan of the changes you would make and wait for the user.";

// Never fails: a record that cannot be read leaves its section out. Takes the database lock only
// around the reads.
std::string build_system_prompt(const TurnContext& ctx);

// The remote root, or "/" when it is empty.
std::string remote_root_or_slash(const std::string& root);

// A list of texts written as "[\"a\", \"b\"]", each item quoted with \", \\, \t, \r, \n and other
// control characters as \u{hex}.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace th::ai
