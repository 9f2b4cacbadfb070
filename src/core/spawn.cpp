/*
 * Starts child processes through posix_spawnp. spawn_in_group builds the argument and environment
 * texts with merged_env and c_strings, records what the child has to do to its descriptors,
 * folder, group and signals, and then spawns. The texts must stay alive and unchanged until the
 * spawn call returns, as the child is given pointers into them.
 */
#include <algorithm>
#include "core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <string_view>

#include "core/error.hpp"

extern char** environ;

namespace th {

namespace {

// Owns both spawn objects, so they are released on the throwing path too.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra,
                                    const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string_view::npos) {
            std::string name(kv.substr(0, eq));
            // A name found in both lists is dropped here and added again below, so `extra` wins
            // over `unset`.
            if (extra.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        }
        env.emplace_back(kv);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

pid_t spawn_in_group(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::filesystem::path>& cwd,
                     const std::map<std::string, std::string>& extra_env, int stdin_fd, int stdout_fd,
                     int stderr_fd, const std::vector<std::string>& unset_env) {
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = c_strings(argv_s);
    std::vector<std::string> env_s = merged_env(extra_env, unset_env);
    auto envp = c_strings(env_s);
    std::string dir = cwd ? cwd->string() : std::string();

    SpawnSetup sp;
    if (stdin_fd < 0)
        posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&sp.actions, stdin_fd, 0);
    // File actions run in the order they were added: these copies must come before the close of
    // everything from 3 up, which would take their sources away.
    posix_spawn_file_actions_adddup2(&sp.actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&sp.actions, stderr_fd, 2);
    // Nothing else of this process (database, sockets, other runs' pipes) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
    if (cwd) posix_spawn_file_actions_addchdir_np(&sp.actions, dir.c_str());
    posix_spawnattr_setflags(&sp.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's pid, so a signal sent to the group also
    // reaches descendants that stay in it.
    posix_spawnattr_setpgroup(&sp.attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals both survive an exec, so the mask is emptied and every handler
    // set to default.
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &all);

    pid_t pid = -1;
    // A program given as a path is used as it is; a bare name is searched on PATH.
    int rc = ::posix_spawnp(&pid, program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data());
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw error_msg(program + ": " + std::strerror(rc));
    return pid;
}

}  // namespace th
