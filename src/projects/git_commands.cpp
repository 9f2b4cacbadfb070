/*
 * Exposes the project git functions as dispatcher commands, each handler pulling its arguments out
 * by name and passing them on with the application state. The handlers hold no git logic and keep
 * no state between calls; what the git function returns becomes the JSON reply.
 */
#include "app/bind.hpp"
#include "core/dispatcher.hpp"
#include "core/state.hpp"
#include "projects/git.hpp"

namespace th::projects {

void bind_git_commands(Dispatcher& d) {
    d.bind("git_status", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        return git_status(st, id);
    });
    d.bind("git_log", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        uint64_t limit = a.unsigned_integer("limit");
        // The limit is read as 64 bits so that a value too large for 32 can be refused with a
        // message instead of being cut: 4294967295 passes, 4294967296 does not.
        if (limit > UINT32_MAX)
            throw InvalidArgs{a.invalid_text("limit", "invalid value: integer `" + std::to_string(limit) + "`, expected u32")};
        return git_log(st, id, limit);
    });
    d.bind("git_branches", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        return git_branches(st, id);
    });
    d.bind("git_diff", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto path = a.str("path");
        bool staged = a.boolean("staged");
        return git_diff(st, id, path, staged);
    });
    d.bind("git_commit", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto message = a.str("message");
        auto paths = a.str_list("paths");
        return git_commit(st, id, message, paths);
    });
    d.bind("git_op", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        auto op = a.str("op");
        auto arg = a.opt_str("arg");
        return git_op(st, id, op, arg);
    });
}

}  // namespace th::projects
