#pragma once
// Root putting many files in place at once. Root writes each file into a private folder of root's
// beside its target and renames it over the target, folder by folder. Nobody but root can reach a
// name inside root's private folder, so nothing there can be swapped for a link between the copy,
// the owner, the mode and the rename; the folders are entered as root_paths enters them. Program
// starts, folders made and removed, and what each file costs the server, not bytes, are what a
// first deploy of many small files through sudo costs: where the server has perl, one perl process
// does all of a run's work, fed the files and their content over its standard input as they are
// read, through one private folder for each file system it writes to; else the login user sends the
// files to a private folder of its own in the server's /tmp, and commands of many files each have
// the shell copy them from there with a few programs and a private folder per folder whatever the
// number of files in it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th {
struct Server;
}

namespace th::deploy {

struct RootPutFile {
    std::string name;   // the file's name in its folder
    uint32_t mode = 0;  // the local mode, for a file that is new on the server
};

// Files that follow each other in the upload order and share a folder.
struct RootPutSegment {
    std::string folder;  // below the remote root, "" for the root itself
    std::string staged;  // the subfolder of the staging folder that holds these files under their names
                         // (among those of other segments: digits only)
    std::vector<RootPutFile> files;
};

// A root script that starts in the remote root (made on the way with `make`), keeps its real path in
// $r and the folder open on fd 8; `th_in REL [make]` then enters a folder below it, refusing one
// that a link took out of the root.
std::string root_tree_script(const std::string& root, bool make);

// The script that puts the segments' files in place, in order, below the remote root `root` (entered
// as root_tree_script enters it); `staging` is the login user's staging folder; `private_name` the
// name of root's folder beside the targets (made new, removed at the end). Missing folders are made
// on the way, with root's umask. With `perl`, the server's perl does the work where there is one.
// An existing regular file's owner and mode pass to the one that replaces it; a new file gets its
// local mode within root's umask. As files are put in place (each one with perl, each folder's with
// the shell) the script prints the number of files of this command in place so far, one line each
// time; on the first failure it
// says why on standard error and exits non-zero: the files before the one that failed are in
// place, that one and the later ones are not (a rename that the server refuses at the last moment
// may leave a few later files of that folder in place). The staged copies of these segments are
// removed as their files are put in place, and the others on a failure; the staging subfolders stay
// (later commands stage into them too).
std::string root_put_script(const std::string& root, const std::string& staging, const std::string& private_name,
                            const std::vector<RootPutSegment>& segments, bool perl = true);

// The same work for a whole run by one root process, fed the files and their content on its standard
// input while they are read, so that sudo and perl start once, nothing waits in /tmp, and each file
// is in place as soon as its content is in. It prints "ready" once it runs; then it passes over
// whatever comes before `mark` and a NUL (the sudo password, when sudo did not read it), and takes the
// files that follow, each as root_feed_record gives it followed by its content in pieces
// (root_feed_piece, an empty one last; kRootFeedAgain empties it for its content anew), until its
// input ends. Whenever it reads more, it prints the number of files in place so far if that grew (and
// "+" now and then while it copies a large file of its own and reads nothing); on
// a failure it says why on standard error, prints that number and "!", reads on to the end of its
// input and exits 1, with every earlier file in place and no later one. While no file has come for
// `idle`, it keeps no private folder; while it keeps one, it gives it the server's time at least every
// `fresh` (a second at least). Exit code 111 before "ready": the server has no perl that can do it, and
// nothing was changed (root_put_script without perl does it). Run as the login user (`as_root` false),
// it puts the login user's own files in place the same way, into a private folder of the login
// user's; an old file whose owner a new one cannot get takes the content itself.
std::string root_feed_script(const std::string& root, const std::string& private_name, const std::string& mark,
                             std::chrono::milliseconds idle, std::chrono::milliseconds fresh, bool as_root = true);
// The fed placer a run may start before its plan is made: the same arguments as root_feed_script's.
struct RunStartPlacer {
    std::string root, private_name, mark;
    std::chrono::milliseconds idle, fresh;
};
// A check the start command runs in its route's shell before the placer: `script` reads the folders
// as its arguments ("$@"), given as the shell words `args`, and prints its answer on standard output.
struct RunStartCheck {
    std::string script, args;
};
struct RunStart {
    std::string script;                   // run as the login user
    bool checks = false;                  // the script runs a RunStartCheck
    std::optional<std::string> password;  // sudo's, to be written once the script said "root"
    std::string mark, private_name;       // the placer's
};
// What a run starts with as the login user, beside its plan: which route its files take, then that
// route's placer. Through sudo, whether the login user may write the remote root itself (test -w):
// the script says "direct" or "root" on a line of its own before anything else. Without sudo it says
// "direct". With `check`, that route's user (root through sudo) runs it next, and its answer follows,
// ended by an empty item (a lone NUL byte), its exit status and a NUL byte. Then it runs
// root_feed_script's placer of that route (the login user's own, or root's through sudo), where
// `direct_placer` / `root_placer` allow one, or ends. Root's sudo reads its
// password (when it needs one) from standard input: the script's caller writes it only once the
// route is root's, so that the login user's own placer never has it.
RunStart run_start_script(const Server& server, const std::optional<std::string>& sudo_password,
                          const RunStartPlacer& placer, bool direct_placer, bool root_placer,
                          const RunStartCheck* check = nullptr);
// One file for root_feed_script: its folder below the remote root, its mode and its name.
std::string root_feed_record(const std::string& folder, const RootPutFile& file);
// A piece of a fed file's content, added to `out`; an empty piece ends the file.
void root_feed_piece(std::string& out, std::string_view bytes);
// The fed file's content changed while it was read: what came of it so far is dropped.
inline constexpr std::string_view kRootFeedAgain{"-\0", 2};

}  // namespace th::deploy
