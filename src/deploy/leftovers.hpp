#pragma once
// What a deploy run's uploads may leave on the server when they are cut short (a lost connection, a
// killed program), and their removal: the run's own names only, each folder entered one name at a
// time from the remote root, never through a link.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servers/services.hpp"

namespace th::deploy {

// The longest script a command line may carry (servers::kScriptBytes), less room for what the
// commands of long path lists hold besides their paths: those lists go out in several commands.
inline constexpr std::size_t kCommandBytes = servers::kScriptBytes - 6'000;

// Where root uploads wait in the server's /tmp: the login user's copy, named by a new UUID.
inline constexpr std::string_view kStagedCopy = "/tmp/.thb-deploy-";

// The folder part of a relative path ("" for a name in the root) and its last name.
std::pair<std::string, std::string> folder_and_name(const std::string& rel);

// What a run's uploads may have left on the server when they were cut short, by the names the run
// gave them: the login user's temporary files beside their targets, the private folders of root's
// placer (or of the login user's own) beside them, and the login user's staging folders in /tmp.
struct Leftovers {
    std::map<std::string, std::set<std::string>> beside;  // folder below the remote root -> file names
    std::string private_name;                              // the placer's folders, each of that name ...
    std::set<std::string> private_in;                      // ... in these folders below the remote root
    bool private_login = false;                            // ... the login user's, not root's
    std::set<std::string> staging;
    std::string mark;                  // the login user's temporary files whose digits begin with this ...
    std::set<std::string> marked_in;   // ... in these folders below the remote root
    // The run's folders were too many to note: its names (the mark's and the private folders') are
    // looked for anywhere below the remote root instead.
    bool anywhere = false;
    bool empty() const {
        return !anywhere && beside.empty() && private_in.empty() && staging.empty() && marked_in.empty();
    }
};

// Removes what a cut run left, by its names only. Each folder is entered one name at a time from the
// remote root (never through a link another user could have made), and only a file or folder of
// that name that is no link and belongs to whoever removes it goes. What is gone already is passed
// over. Throws when a command could not run (the connection is not there): then nothing is settled.
void remove_leftovers(const std::shared_ptr<servers::SshSession>& session, const std::string& root,
                      const Leftovers& left, std::chrono::milliseconds limit);

// The command that removes what runs cut short long ago left under `root` (files and folders of the
// program's own name shapes, unchanged for `stale` at least: younger ones may be another run's, still
// on their way), then prints the server's time.
std::string sweep_command(const std::string& root, bool as_root, std::chrono::minutes stale);

// What a run left goes over `session` while it is there; else at the next connection to the server
// `server_id`, when that is still the same account on the same server. The run's note (when not empty)
// goes once that is done. Never fails.
void settle_leftovers(servers::SessionCache& sessions, const std::string& server_id,
                      const std::shared_ptr<servers::SshSession>& session, const std::string& root, Leftovers left,
                      std::chrono::milliseconds limit, const std::filesystem::path& note = {}) noexcept;

// A run keeps a note of the names it may leave on the server in the data folder until they are
// removed: a program killed in the middle of a run (or a crash, a power cut) takes the names with it,
// and the next program finds them there. Writes (or replaces) the note of run `deploy_id`; its path,
// or an empty one when the data folder cannot take it (the run goes on without). The notes live in a
// folder of the program's user that nobody else may enter, reached without following a link; a note
// is kept small (its folders go when there are too many: see Leftovers::anywhere).
std::filesystem::path keep_leftovers_note(const std::filesystem::path& data_dir, const std::string& deploy_id,
                                          const Server& server, const std::string& root,
                                          const Leftovers& may_leave);
void drop_leftovers_note(const std::filesystem::path& note) noexcept;

// What uploads of the files `rels` (below the remote root) may leave: sent directly, the temporary
// files of `mark` beside them; through root, root's private folders beside them and the staging folder;
// fed to a placer, its private folders beside them (the login user's own with `login`).
Leftovers may_leave_direct(const std::string& mark, const std::vector<std::string>& rels);
Leftovers may_leave_through_root(const std::string& staging, const std::string& private_name,
                                 const std::vector<std::string>& rels);
Leftovers may_leave_fed(const std::string& private_name, bool login, const std::vector<std::string>& rels);


}  // namespace th::deploy
