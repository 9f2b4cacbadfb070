#pragma once
// What one server says about where the local projects live on it: candidate project folders (marker
// files, working folders of running applications, with the names and git remote read there) and, per
// project, the evidence its own hints point to. Read-only on the server and in the database.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/hints.hpp"
#include "projects/services.hpp"
#include "servers/services.hpp"

namespace th {
struct AppState;
}

namespace th::deploy {

// The time limits of the remote commands of detection and matching.
struct LinkLimits {
    std::chrono::milliseconds script{90'000};  // each detection script and each pm2 listing
    std::chrono::milliseconds dir_check{20'000};
};

struct EvidenceRoot {
    std::string path;
    std::uint8_t weight = 0;
};

struct RemoteEvidence {
    std::vector<EvidenceRoot> roots;  // unique by path, in the order first found
    std::vector<std::string> extra;
    std::vector<std::string> units;
    std::vector<std::string> containers;
    std::vector<std::string> processes;
    std::uint8_t strength = 0;

    bool any() const {
        return !roots.empty() || !extra.empty() || !units.empty() || !containers.empty() || !processes.empty();
    }
    // Adds the root, or raises the weight of the entry already there when `raise` is set.
    void add_root(const std::string& path, std::uint8_t weight, bool raise);
};

struct RemoteCandidate {
    std::string dir;
    std::vector<std::string> names;
    std::optional<std::string> git_url;
    bool running = false;
};

struct RemoteScan {
    std::vector<LocalHints> hints;
    std::vector<RemoteEvidence> evidence;
    std::vector<RemoteCandidate> candidates;
    // For each path the scan was asked about, in its order: whether it is a folder on the server; none
    // for a path the check could not ask about (see remote_dir_exists).
    std::vector<std::optional<bool>> pinned_dirs;
};

// A fixed script text with each named placeholder (e.g. "{roots}") replaced by its value in one pass
// from left to right: a value is never searched again, and everything else in the text (docker's
// "{{…}}", awk's "{print $1}") reaches the server as written.
std::string fill_script(std::string_view tmpl,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Not empty, and no NUL, CR or LF: a value that may go into a command line once quoted.
bool is_single_line(std::string_view value);
// The folder equals the root (without its trailing "/"), or lies below it. An empty root holds nothing.
bool path_within(std::string_view folder, std::string_view root);
// The project folder a server path lies in: /srv/x, /opt/x, /app/x, /apps/x, /home/u/x, /var/www/x.
std::optional<std::string> project_root_of(std::string_view path);
// The value of the first "name = …" / "name: …" line, unquoted.
std::optional<std::string> parse_name_line(std::string_view text);
// 1 to the weight when hinted; else 1 when the name's letter-and-digit runs, joined from the first,
// reach one of the tokens at 5 characters or more; else 0.
std::uint8_t service_name_score(std::string_view name, bool hinted, std::uint8_t weight,
                                const std::vector<std::string>& tokens);

// The scripts of one scan, filled in (exposed for their golden tests).
std::string find_script(std::string_view default_path);
std::string identify_script(const std::vector<RemoteCandidate>& candidates);
// With `pinned`, the check also tells whether each of those paths is a folder.
std::string check_script(const std::vector<LocalHints>& hints, const std::vector<std::string>& pinned = {});

// The hinted paths alone, as the check script asks about them; empty when there are none.
std::string paths_script(const std::vector<LocalHints>& hints);
// The one command of a scan, as the login user: the login user's pm2 listing beside root's part, in
// which the find script (with its identification) runs beside the check script. Its output: the
// check's, a "##FOUND" line, the find's, a "##LOGIN" line, the listing (see ScanStream).
servers::Wrapped scan_command(const Server& server, const std::optional<std::string>& sudo_password,
                              std::string_view find, std::string_view check);

// The scan command's output split as it arrives: the check up to the first "##FOUND" line, the find
// up to the last "##LOGIN" line, the login user's pm2 listing after it. Folder names under the
// searched roots are anyone's to choose and may hold lines of either mark; the check before them and
// the listing after them are root's and the login user's own, so no such name moves what they said.
// Each part keeps at most servers::kOutputLimit bytes.
class ScanStream {
  public:
    void feed(std::string_view bytes);
    // After the last piece: an unfinished last line counts.
    void finish();
    // Root's part has ended (the "##LOGIN" line came).
    bool root_done() const { return part_ == Part::Login; }
    const std::string& check() const { return check_; }
    const std::string& found() const { return found_; }
    const std::string& login() const { return login_; }

  private:
    enum class Part { Check, Found, Login };
    static constexpr std::size_t kMarkBytes = 16;
    void end_line();
    void keep(std::string_view bytes) { append(buffer(part_), bytes); }
    std::string& buffer(Part p);
    std::string& before_login() { return buffer(login_after_); }
    static void append(std::string& to, std::string_view bytes);

    Part part_ = Part::Check;
    Part login_after_ = Part::Check;
    std::string line_;
    bool long_line_ = false;
    std::string check_, found_, login_;
};

// The parsers of the scripts' outputs. The candidates come unique, by depth then path, at most 400.
std::vector<RemoteCandidate> parse_find_output(std::string_view out);
void parse_identify_output(std::string_view out, std::vector<RemoteCandidate>& candidates);
struct CheckResult {
    std::vector<std::pair<std::string, bool>> paths;  // existing hinted paths, with the folder flag
    std::vector<std::string> units;
    struct Container {
        std::string name, project, workdir;
    };
    std::vector<Container> containers;
    std::vector<std::string> running;  // working folders of root's pm2 processes and of the containers
    std::vector<std::size_t> pinned_dirs;  // the places in `pinned` of the paths that are folders
};
CheckResult parse_check_output(std::string_view out);

struct Pm2Process;
// The evidence of every project, from the hints and what the server showed.
std::vector<RemoteEvidence> gather_evidence(const std::vector<LocalHints>& hints, const CheckResult& check,
                                            const std::vector<Pm2Process>& pm2);

// Scans one server for all projects: the find script as root, which identifies the folders it finds
// in the same run (only working folders of running processes that it did not find need the identify
// script after it), the check script as root once the hints are read (which also answers whether
// each path of `pinned` is a folder), and the login user's pm2 listing, side by side. Throws AppError
// when a script cannot run.
RemoteScan scan_remote_projects(AppState& st, LinkHintCache& cache, const std::shared_ptr<servers::SshSession>& session,
                                const std::vector<projects::Project>& projects, const LinkLimits& limits = {},
                                const std::vector<std::string>& pinned = {});

// One process of `pm2 jlist`, with the members detection reads.
struct Pm2Process {
    std::string name;
    std::string cwd;
    std::string exec_path;
    std::string status;
    std::optional<long long> pid;  // when a positive integer
};
// The processes of a `pm2 jlist` output; anything but a JSON array gives none.
std::vector<Pm2Process> parse_pm2_processes(std::string_view out);
// The login user's pm2 processes; any failure gives none.
std::vector<Pm2Process> list_pm2_processes(const std::shared_ptr<servers::SshSession>& session,
                                           std::chrono::milliseconds limit);

}  // namespace th::deploy
