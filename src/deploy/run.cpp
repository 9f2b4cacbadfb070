#include "deploy/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/proc.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "deploy/config.hpp"
#include "deploy/leftovers.hpp"
#include "deploy/remote/scripts.hpp"
#include "deploy/root_feed.hpp"
#include "deploy/root_put.hpp"

namespace th::deploy {

namespace fs = std::filesystem;
using servers::shell_quote;

namespace {

constexpr std::size_t kDeleteBatch = 200;
constexpr std::size_t kLogLimit = 500'000;
// The first root command's files and bytes through sudo; each next one may hold twice as many.
constexpr std::size_t kFirstRootWindow = 64;
constexpr uint64_t kFirstRootBytes = 2ull << 20;

// The quoted paths joined into commands "<head> a b c" of at most kCommandBytes each (as sent, after
// the sudo wrapping quotes it once more), each holding at most `max_paths` paths.
std::vector<std::vector<std::string>> split_commands(const std::vector<std::string>& paths, std::size_t head,
                                                     bool wrapped, std::size_t max_paths) {
    std::vector<std::vector<std::string>> out;
    std::size_t size = 0;
    for (const auto& p : paths) {
        std::string q = shell_quote(p);
        std::size_t cost = q.size() + 1;
        if (wrapped) cost += 3 * static_cast<std::size_t>(std::count(q.begin(), q.end(), '\''));
        if (out.empty() || out.back().size() >= max_paths || (size + cost > kCommandBytes - head && !out.back().empty())) {
            out.emplace_back();
            size = 0;
        }
        out.back().push_back(p);
        size += cost;
    }
    return out;
}

std::string join_quoted(std::string head, const std::vector<std::string>& paths) {
    for (const auto& p : paths) head += " " + shell_quote(p);
    return head;
}

// A file's failure as the run reports it: its path and the reason; for a file that changed on every
// read, the code that the page words with the remedy, and the path.
AppError upload_failure(const std::string& rel, const AppError& e) {
    if (e.display() == codes::FILE_KEEPS_CHANGING) return error_code(codes::FILE_KEEPS_CHANGING, rel);
    return error_msg(rel + ": " + e.display());
}

struct Entry {
    projects::Project project;
    DeployConfig config;
};

Entry entry_checks(AppState& st, const std::string& project_id) {
    Entry e;
    {
        auto db = st.db.lock();
        e.project = projects::get_project(*db, project_id);
    }
    e.config = resolve_deploy_config(e.project);
    validate_deploy_config(e.config);
    return e;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the file is still as it was when opened. Its size alone cannot tell a file that only grew
// from one a build cut and wrote anew, longer: both move the modification time, and the bytes
// already sent may be gone. So any move of the size, the modification time or the change time (a
// new mode or link too, which costs no more than one more read) counts as a change.
bool unchanged(int fd, const struct stat& seen) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw AppError::io(std::strerror(errno));
    return now.st_size == seen.st_size && same_time(now.st_mtim, seen.st_mtim) && same_time(now.st_ctim, seen.st_ctim);
}

// Reads a local file by position for the upload, as long as the reader is kept; opened without
// following a link that took the walked file's place. Only one version is sent: the read ends at the
// size the file had when it was opened, and there the file must still be as it was. When it is not,
// the reading throws ContentChanged, and the next read from the start opens the file again: whatever
// stands at its path then (a new file renamed over it too) is the version sent.
servers::ReadAt local_reader(const fs::path& path) {
    struct Source {
        fs::path path;
        int fd = -1;
        struct stat seen {};
        bool stale = false;

        void open() {
            // Not blocking: a pipe put in the file's place must not hold the run until it is written.
            int f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (f < 0) throw AppError::io(std::strerror(errno));
            struct stat st {};
            const int err = ::fstat(f, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
            if (err != 0) {
                ::close(f);
                throw AppError::io(err == EINVAL ? "not a regular file" : std::strerror(err));
            }
            if (fd >= 0) ::close(fd);
            fd = f;
            seen = st;
            stale = false;
        }
        [[noreturn]] void changed() {
            stale = true;
            throw servers::ContentChanged();
        }
        ~Source() {
            if (fd >= 0) ::close(fd);
        }
    };
    auto src = std::make_shared<Source>();
    src->path = path;
    src->open();
    return [src](uint64_t offset, char* buf, size_t cap) -> size_t {
        if (src->stale) {
            if (offset != 0) throw servers::ContentChanged();
            src->open();
        }
        const auto size = static_cast<uint64_t>(src->seen.st_size);
        if (offset >= size) {
            if (!unchanged(src->fd, src->seen)) src->changed();
            return 0;
        }
        cap = static_cast<size_t>(std::min<uint64_t>(cap, size - offset));
        for (;;) {
            ssize_t n = ::pread(src->fd, buf, cap, static_cast<off_t>(offset));
            // Shorter than when it was opened.
            if (n == 0) src->changed();
            if (n > 0) return static_cast<size_t>(n);
            if (errno != EINTR) throw AppError::io(std::strerror(errno));
        }
    };
}

class DeployRun {
  public:
    DeployRun(AppState& st, servers::SessionCache& sv, const DeployLimits& lim, std::string id, Entry entry)
        : st_(st), sv_(sv), lim_(lim), id_(std::move(id)), project_(std::move(entry.project)),
          cfg_(std::move(entry.config)) {}

    DeployPlan plan_only() {
        auto walked = walk();
        connect();
        return plan(walked);
    }

    DeployPlan run() {
        try {
            pre_commands();
            std::promise<std::vector<std::string>> folders;
            auto walked = walk(&folders);
            connect();
            // What the files' route and their placer need of the server goes out beside the plan, and
            // the sweep with the plan's listing: neither needs the plan, nor the plan them (a plan never
            // shows the program's own temporary names), and the sweep has ended before any upload.
            start(folders.get_future());
            DeployPlan p = plan(walked, true);
            // Folders are made by whoever writes the files into them: root's folders would refuse the
            // login user's direct uploads.
            const bool direct = can_write_directly();
            if (p.upload.empty()) stop_start();
            // A placer makes the folders of its files on its way in, from the remote root down; a
            // remote root whose files the plan found is there already.
            if (!p.upload.empty()) refuse_folder_links(p, upload_folders(p), direct);
            if (p.upload.empty() ? p.unchanged == 0 : !placer_ready(direct)) make_folders(p, direct, true);
            uploads(p, direct);
            deletions(p);
            post_commands();
            settle_leftovers();
            record(true, fmt::format("{} uploaded, {} deleted, {} unchanged", p.upload.size(), p.del.size(),
                                     p.unchanged));
            return p;
        } catch (...) {
            // Told at once: what the run left may take long to remove, or wait for the next connection
            // when the link died.
            AppError e = current_exception_as_app_error();
            stop_start();
            record(false, e.display());
            settle_leftovers();
            throw e;
        }
    }

  private:
    void emit(std::string_view phase, std::string message, uint64_t current, uint64_t total) {
        emit_deploy_progress(st_, id_, phase, std::move(message), current, total);
    }

    // Runs `fn(command, index, total)` for each non-blank command after announcing it; blank entries
    // count in the total only.
    template <class F>
    void each_command(const std::vector<std::string>& list, std::string_view phase, F&& fn) {
        const uint64_t total = list.size();
        uint64_t index = 0;
        for (const auto& cmd : list) {
            if (trim_unicode(cmd).empty()) continue;
            emit(phase, "$ " + cmd, index, total);
            log_ += "$ " + cmd + "\n";
            fn(cmd, index, total);
            ++index;
        }
    }

    void pre_commands() {
        each_command(cfg_.pre_local, "pre", [&](const std::string& cmd, uint64_t index, uint64_t total) {
            const auto argv = shell_command(cmd);
            ProcOutput out;
            try {
                out = run_with_timeout(argv[0], {argv.begin() + 1, argv.end()}, fs::path(project_.path),
                                       lim_.pre_command);
            } catch (const AppError& e) {
                const std::string prefix = argv[0] + ": ";
                if (e.display() == prefix + "timed out") throw error_msg("pre-deploy command timed out");
                if (e.display().rfind(prefix, 0) == 0) throw error_msg(e.display().substr(prefix.size()));
                throw;
            }
            std::string text = out.out + out.err;
            emit("pre-output", text, index, total);
            log_ += text;
            if (out.code != 0) throw error_code(codes::PRE_COMMAND_FAILED, cmd);
        });
    }

    void connect() {
        emit("connect", "", 0, 0);
        session_ = sv_.get_or_connect(st_, cfg_.server_id);
    }

    // The local folder's walk needs no connection: it goes on while the connection opens.
    // Its folders, as the server names them, reach `folders` as soon as it is done.
    std::future<LocalFiles> walk(std::promise<std::vector<std::string>>* folders = nullptr) const {
        return std::async(std::launch::async, [this, folder = deploy_local_folder(project_, cfg_), excludes = cfg_.excludes,
                                               folders] {
            try {
                LocalFiles files = Executors::here([&] { return walk_local_files(folder, excludes); });
                if (folders) folders->set_value(local_folders(files));
                return files;
            } catch (...) {
                if (folders) folders->set_exception(std::current_exception());
                throw;
            }
        });
    }

    // Every folder that holds a local file, with each folder above it up to the remote root: those of
    // any upload among them.
    std::vector<std::string> local_folders(const LocalFiles& files) const {
        std::set<std::string> dirs{resolve_remote_path(cfg_.remote_path, "")};
        each_folder(files, [&](const std::string&, std::string dir) { dirs.insert(std::move(dir)); });
        return {dirs.begin(), dirs.end()};
    }

    DeployPlan plan(std::future<LocalFiles>& walked, bool sweeping = false) {
        emit("plan", "", 0, 0);
        if (!sweeping) return make_plan(session_, project_, cfg_, [&] { return walked.get(); }, lim_.listing, log_);
        // The sweep: what a run cut short (a killed program, a lost connection) left, its temporary
        // files in the remote tree (files, and root's private folders beside the targets) and the
        // copies in /tmp. Another run may be writing into the same folder right now (two projects
        // sharing a web root, two people deploying at once), and its files look the same, so a
        // temporary goes only once it is older than any run still going lets one be (a run keeps its
        // own fresh however long it sends: see keep_fresh in the limits); the plan never shows those
        // that stay. Either is only ever a file or folder of the program's own name shape, root's or
        // the login user's. A failure there is no reason to stop: the run itself reports what matters.
        const std::string root = resolve_remote_path(cfg_.remote_path, "");
        const auto asked = std::chrono::system_clock::now();
        // The server's clock, for the times that keep this run's own files from looking left.
        PlanCompanion sweep{sweep_command(root, as_root(), lim_.stale_upload), [this, asked](std::string_view told) {
                                const auto answered = std::chrono::system_clock::now();
                                if (told.empty() || told.size() > 12 || told.find_first_not_of("0123456789") != std::string_view::npos)
                                    return;
                                const auto mid = asked + (answered - asked) / 2;
                                clock_offset_ = std::stoll(std::string(told)) -
                                                std::chrono::duration_cast<std::chrono::seconds>(mid.time_since_epoch()).count();
                            }};
        return make_plan(session_, project_, cfg_, [&] { return walked.get(); }, lim_.listing, log_, &sweep);
    }

    // The run's start command (run_start_script): the files' route, the folder check of every local
    // folder (those of the uploads among them) and that route's placer, told while the plan is made.
    // It goes once the local folder's walk is done, the listing meanwhile. None is needed where the
    // route is known and no placer may be used: the folders are checked after the plan then.
    void start(std::future<std::vector<std::string>> folders) {
        const bool sudo = !servers::runs_without_sudo(session_->server);
        if (!sudo && !lim_.direct_perl) return;
        private_name_ = servers::temp_path_beside("put");
        starting_ = std::async(std::launch::async, [this, folders = std::move(folders)]() mutable {
            RunStartPlacer placer{resolve_remote_path(cfg_.remote_path, ""), private_name_, new_uuid(), lim_.root_idle,
                                  lim_.keep_fresh};
            std::optional<RunStartCheck> check;
            try {
                start_dirs_ = folders.get();
                check = RunStartCheck{folder_check_command("\"$@\""), ""};
                for (const auto& d : start_dirs_) check->args += shell_quote(d) + " ";
                // Room for the placer's text beside them, and for the quoting of root's route.
                if (check->args.size() > kCommandBytes / 3) check.reset();
            } catch (...) {
                // The plan tells why the walk failed.
                check.reset();
            }
            started_ = std::make_unique<RunStarted>(
                session_,
                run_start_script(session_->server, session_->sudo_password, placer, lim_.direct_perl, lim_.root_perl,
                                 check ? &*check : nullptr),
                lim_.feed_stall);
        }).share();
    }

    // The start command, once it went out; none when the run needs none.
    RunStarted* started() {
        if (starting_.valid()) starting_.get();
        return started_.get();
    }

    bool wrapped() const { return !servers::runs_without_sudo(session_->server); }
    // Whether commands of the root route (deletions; folders and files that the login user cannot
    // write) run as root, and so must follow no name that another user may replace.
    bool as_root() const { return servers::acts_as_root(session_->server); }

    static const std::string& rel_of(const std::string& rel) { return rel; }
    static const std::string& rel_of(const LocalFiles::value_type& file) { return file.first; }

    // Runs `fn(rel, dir)` for each folder `dir` (as the server names it) that holds a file `rel` of
    // `files` (relative paths, or local files), and each folder above it up to the remote root; the
    // files come in byte order, so a file in the same folder as the one before it brings no new
    // folder and is passed over.
    template <class Files, class F>
    void each_folder(const Files& files, F&& fn) const {
        std::string_view last;
        for (const auto& file : files) {
            const std::string& rel = rel_of(file);
            const size_t cut = rel.rfind('/');
            if (cut == std::string::npos || std::string_view(rel).substr(0, cut) == last) continue;
            last = std::string_view(rel).substr(0, cut);
            for (auto slash = rel.find('/'); slash != std::string::npos && slash <= cut; slash = rel.find('/', slash + 1))
                fn(rel, resolve_remote_path(cfg_.remote_path, std::string_view(rel).substr(0, slash)));
        }
    }
    template <class F>
    void each_upload_folder(const DeployPlan& p, F&& fn) const {
        each_folder(p.upload, std::forward<F>(fn));
    }

    // Every folder the uploads go into, with each folder above it up to the remote root.
    std::vector<std::string> upload_folders(const DeployPlan& p) const {
        std::set<std::string> dirs{resolve_remote_path(cfg_.remote_path, "")};
        each_upload_folder(p, [&](const std::string&, std::string dir) { dirs.insert(std::move(dir)); });
        return {dirs.begin(), dirs.end()};
    }

    // The folder check of `folders` (shell words), printing each one's real path and a NUL byte.
    // In a shell of its own: th_real moves about the tree, and the start command goes on after it.
    static std::string folder_check_command(const std::string& folders) {
        return "(\n" + std::string(remote::real_path()) + "set -- " + folders +
               "\nfor th_d; do th_real \"$th_d\" || exit 1; done\n)";
    }

    // The real path of each of `dirs` from the start command's folder check, when it asked about all
    // of them on the route `direct` and answered well.
    bool checked_at_start(const std::vector<std::string>& dirs, bool direct, std::map<std::string, std::string>& real) {
        RunStarted* s = started();
        if (!s || start_dirs_.empty() || s->direct(lim_.write_check) != std::optional<bool>(direct)) return false;
        std::optional<FolderCheck> check = s->folder_check(lim_.write_check + lim_.mkdir);
        if (!check || !check->ok || check->real.size() != start_dirs_.size()) return false;
        for (size_t i = 0; i < start_dirs_.size(); ++i) real[start_dirs_[i]] = check->real[i];
        return std::all_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return real.count(d) > 0; });
    }

    // A folder of the remote tree that is a link leading out of it would carry the uploads below it
    // (and the folders made there) anywhere on the server: such an upload fails before anything is
    // written, naming the link.
    void refuse_folder_links(const DeployPlan& p, const std::vector<std::string>& dirs, bool direct) {
        std::map<std::string, std::string> real;
        // Asked already by the start command; else (a check that failed there is asked again here, to
        // say why) one command or a few.
        const bool known = checked_at_start(dirs, direct, real);
        for (const auto& part : known ? std::vector<std::vector<std::string>>{}
                                      : split_commands(dirs, folder_check_command("").size(), !direct && wrapped(),
                                                       dirs.size())) {
            servers::RawOutput out;
            std::string cmd = folder_check_command(join_quoted("", part).substr(1));
            if (direct) {
                out = servers::run_command_raw(session_, cmd, std::nullopt, lim_.mkdir);
            } else {
                out = servers::exec_as_root_raw(session_, cmd, lim_.mkdir);
            }
            if (out.code != 0) throw error_msg("folder check failed: " + truncate_output(lossy_utf8(out.err), 300));
            size_t pos = 0;
            for (const auto& d : part) {
                size_t z = out.out.find('\0', pos);
                if (z == std::string::npos) throw error_msg("folder check failed: short answer");
                real[d] = out.out.substr(pos, z - pos);
                pos = z + 1;
            }
        }
        const std::string root = resolve_remote_path(cfg_.remote_path, "");
        const std::string& real_root = real[root];
        auto inside = [&](const std::string& r) {
            return r == real_root || (r.size() > real_root.size() && r.compare(0, real_root.size(), real_root) == 0 &&
                                      (real_root == "/" || r[real_root.size()] == '/'));
        };
        each_upload_folder(p, [&](const std::string& rel, const std::string& dir) {
            if (!inside(real[dir]))
                throw error_msg(fmt::format("{}: {} is a link that leads out of {}", rel, dir, cfg_.remote_path));
        });
    }

    void make_folders(const DeployPlan& p, bool direct, bool checked = false) {
        std::vector<std::string> dirs = upload_folders(p);
        if (!p.upload.empty() && !checked) refuse_folder_links(p, dirs, direct);
        if (direct && session_->server.username != "root") {
            for (const auto& part : split_commands(dirs, 12, false, dirs.size())) {
                servers::CmdOutput out = servers::exec(session_, join_quoted("mkdir -p --", part), lim_.mkdir);
                if (out.code != 0) throw error_msg("mkdir failed: " + out.stderr_text);
            }
            return;
        }
        // Root enters each folder that gets new ones as the walk of root_paths does (th_in ... make) and
        // makes all of them there with one mkdir; only a name that is not a plain folder then (a link,
        // a file, a failure) takes the walk of its own, which follows or refuses it and names what went
        // wrong. Files that go through root make their folders on their way in: only the remote root
        // is made here then.
        const std::string root = resolve_remote_path(cfg_.remote_path, "");
        std::map<std::string, std::vector<std::string>> children;  // by folder below the remote root
        if (direct)
            for (const auto& d : dirs) {
                if (d == root) continue;
                const auto [parent, name] = folder_and_name(d.substr(root == "/" ? 1 : root.size() + 1));
                children[parent].push_back(name);
            }
        const std::string head = root_tree_script(root, true) + std::string(remote::make_folders());
        // Each command as it is sent, within kCommandBytes.
        auto sent_size = [&](const std::string& text) {
            return text.size() + (wrapped() ? 3 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\'')) : 0);
        };
        std::vector<std::string> cmds;
        std::size_t size = 0;
        auto next_command = [&] {
            cmds.push_back(head);
            size = sent_size(head);
        };
        next_command();
        for (const auto& [parent, names] : children) {
            const std::string open = fmt::format("th_in {0} make && th_mk {0}", shell_quote(parent)), close = " || exit 1\n";
            std::string line = open;
            std::size_t line_size = sent_size(open) + close.size();
            for (const auto& name : names) {
                const std::string word = " " + shell_quote("./" + name);
                const std::size_t cost = sent_size(word);
                if (size + line_size + cost > kCommandBytes) {
                    if (line.size() > open.size()) cmds.back() += line + close;
                    if (line.size() > open.size() || cmds.back().size() > head.size()) next_command();
                    line = open;
                    line_size = sent_size(open) + close.size();
                }
                line += word;
                line_size += cost;
            }
            cmds.back() += line + close;
            size += line_size;
        }
        for (const auto& cmd : cmds) {
            servers::CmdOutput out = servers::exec_as_root(session_, cmd, lim_.mkdir);
            if (out.code != 0) throw error_msg("mkdir failed: " + out.stderr_text);
        }
    }

    void stop_start() {
        if (RunStarted* s = started()) s->close();
    }

    // Whether the files will go to the start command's placer, of the route `direct` says: it makes
    // their folders on its way in.
    bool placer_ready(bool direct) {
        RunStarted* s = started();
        if (!s || !(direct ? lim_.direct_perl : lim_.root_perl)) return false;
        return s->direct(lim_.write_check) == std::optional<bool>(direct) && s->ready(lim_.placer_start);
    }

    // Through sudo, whether the login user may write the remote root itself, as the start command
    // found: not when it could not tell.
    bool can_write_directly() {
        if (servers::runs_without_sudo(session_->server)) return true;
        if (RunStarted* s = started())
            if (std::optional<bool> said = s->direct(lim_.write_check)) return *said;
        // The start command did not say (its channel was refused or cut, or it was slow): asked on its
        // own, since root's route taken on a guess leaves the login user's files owned by root.
        servers::CmdOutput out;
        try {
            out = servers::exec(session_, "test -w " + shell_quote(cfg_.remote_path), lim_.write_check);
        } catch (const AppError& e) {
            throw error_msg(fmt::format("could not check whether the login user may write {}: {}", cfg_.remote_path,
                                        e.display()));
        }
        return out.code == 0;
    }

    // Files go up on the connection's one SFTP channel, many on their way at once, each under a
    // temporary name; they take their places in the plan's order and are reported as they do. A file
    // that cannot be sent stops the run with every earlier file in place and no later one; only a
    // move the server refuses at the last moment may find a few later moves already on their way.
    void uploads(const DeployPlan& p, bool direct) {
        if (p.upload.empty()) return;
        if (!direct) return uploads_as_root(p);
        // Where the server's perl can do it, one process of the login user's takes the files as root's
        // does: the server then does a file's work in one go, not in five requests.
        if (lim_.direct_perl && started()) {
            size_t announced = 0;
            keep_note(may_leave_fed(private_name_, true, p.upload));
            if (auto failed = feed(p, private_name_, false, announced)) return end_uploads(p, *failed, announced);
        }
        keep_note(may_leave_direct(mark_, p.upload));
        auto h = servers::open_sftp(session_);
        const size_t total = p.upload.size();
        size_t announced = 0;
        auto item = [&](size_t i) {
            auto f = p.files.find(p.upload[i]);
            if (f == p.files.end()) throw error_msg("file vanished");
            return servers::SftpHandle::Put{resolve_remote_path(cfg_.remote_path, p.upload[i]),
                                            local_reader(f->second.path), f->second.mode, true, mark_};
        };
        auto placed = [&](size_t i) {
            const std::string& rel = p.upload[i];
            emit("upload", rel, i + 1, total);
            announced = i + 1;
            log_ += "↑ " + lossy_utf8(rel) + "\n";
        };
        auto failed = h->put_files(total, item, placed, lim_.upload_window, {lim_.keep_fresh, clock_offset_, {}});
        if (!failed) return;
        left_beside(failed->left);
        const std::string& rel = p.upload[failed->index];
        if (announced <= failed->index) emit("upload", rel, failed->index + 1, total);
        throw upload_failure(rel, failed->error);
    }

    // The temporary files an upload left beside their targets, by folder below the remote root.
    void left_beside(const std::vector<std::string>& paths) {
        const std::string root = resolve_remote_path(cfg_.remote_path, "");
        const std::string below = root == "/" ? root : root + "/";
        for (const auto& path : paths) {
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) continue;
            const std::string dir = path.substr(0, slash);
            if (dir == root || (root == "/" && dir.empty()))
                left_.beside[""].insert(path.substr(slash + 1));
            else if (dir.compare(0, below.size(), below) == 0)
                left_.beside[dir.substr(below.size())].insert(path.substr(slash + 1));
        }
    }

    // Root's private folder of a command that was cut short may be left in any of its folders.
    void left_private(const std::string& private_name, const std::vector<RootPutSegment>& segments) {
        left_.private_name = private_name;
        for (const auto& seg : segments) left_.private_in.insert(seg.folder);
    }

    // The same for the one placer of a run (root's, or the login user's own), fed the first `fed` uploads.
    void left_fed(const DeployPlan& p, const std::string& private_name, size_t fed, bool login) {
        left_.private_name = private_name;
        left_.private_login = login;
        for (size_t i = 0; i < fed && i < p.upload.size(); ++i) left_.private_in.insert(folder_and_name(p.upload[i]).first);
    }

    // The names the uploads may leave, kept in the data folder until they are known to be gone.
    void keep_note(const Leftovers& may_leave) {
        note_ = keep_leftovers_note(st_.data_dir, id_, session_->server, resolve_remote_path(cfg_.remote_path, ""),
                                    may_leave);
    }

    // What the run left goes over its own connection while that is there; else it waits for the next
    // connection to the server (the sweep takes only what is an hour old, and a partial copy in a web
    // root may be served meanwhile). Only the same account on the same server may remove it. Nothing
    // here changes the run's outcome: a run that succeeded is recorded once it is done, a failed one
    // before.
    void settle_leftovers() noexcept {
        if (left_.empty() || !session_) return drop_leftovers_note(std::exchange(note_, {}));
        Leftovers left = std::exchange(left_, Leftovers{});
        std::string root;
        try {
            root = resolve_remote_path(cfg_.remote_path, "");
        } catch (...) {
            return;  // left to the sweep of a later run
        }
        deploy::settle_leftovers(sv_, cfg_.server_id, session_, root, std::move(left), lim_.remove, std::exchange(note_, {}));
    }

    using PutFailure = servers::SftpHandle::PutFailure;

    // Each upload's subfolder of the staging folder: the first that holds no file of its name yet, so
    // that a tree of many folders stages into a few subfolders (making folders costs more than the
    // files in them) and each staged copy keeps its own name.
    static std::vector<size_t> staging_subfolders(const DeployPlan& p) {
        std::vector<size_t> seg_of(p.upload.size());
        std::map<std::string, std::size_t> named;  // files so far of each name
        for (size_t i = 0; i < p.upload.size(); ++i) seg_of[i] = named[folder_and_name(p.upload[i]).second]++;
        return seg_of;
    }

    // The files of one root command: a stretch of the upload list, in folder segments.
    struct RootBatch {
        size_t first = 0, end = 0;
        std::vector<RootPutSegment> segments;
        std::vector<size_t> starts;  // each segment's first file in the upload list
    };

    // Cuts the upload list into root commands of at most `root_window` files and `root_bytes` bytes,
    // each command within the length that one argument may have; a new segment begins wherever the
    // folder or the staging subfolder changes. The first commands are smaller, doubling up to those
    // limits: root starts on the first files early instead of waiting for a whole batch to arrive in
    // /tmp.
    std::vector<RootBatch> root_batches(const DeployPlan& p, std::size_t fixed, const std::vector<size_t>& seg_of) const {
        auto wrapped_size = [&](const std::string& q) {
            return q.size() + (wrapped() ? 3 * static_cast<std::size_t>(std::count(q.begin(), q.end(), '\'')) : 0);
        };
        std::vector<RootBatch> out;
        std::size_t bytes = 0, size = 0;
        for (size_t i = 0; i < p.upload.size(); ++i) {
            const auto [dir, name] = folder_and_name(p.upload[i]);
            auto f = p.files.find(p.upload[i]);
            const uint64_t file_bytes = f == p.files.end() ? 0 : f->second.size;
            const uint32_t mode = f == p.files.end() ? 0644 : f->second.mode;
            const std::size_t cost = wrapped_size(shell_quote(name)) + 6;
            const std::size_t seg_cost = wrapped_size(shell_quote(dir)) + 40;
            const unsigned grow = static_cast<unsigned>(std::min<std::size_t>(out.empty() ? 0 : out.size() - 1, 16));
            const std::size_t window = std::max<std::size_t>(std::min<std::size_t>(lim_.root_window, kFirstRootWindow << grow), 1);
            const uint64_t byte_cap = std::min<uint64_t>(lim_.root_bytes, kFirstRootBytes << grow);
            if (out.empty() || out.back().end - out.back().first >= window ||
                (bytes + file_bytes > byte_cap && out.back().end > out.back().first) ||
                (fixed + size + cost + seg_cost > kCommandBytes && out.back().end > out.back().first)) {
                out.emplace_back();
                out.back().first = out.back().end = i;
                bytes = 0;
                size = 0;
            }
            RootBatch& b = out.back();
            if (b.segments.empty() || b.segments.back().folder != dir || seg_of[b.starts.back()] != seg_of[i]) {
                b.segments.push_back({dir, std::to_string(seg_of[i]), {}});
                b.starts.push_back(i);
                size += seg_cost;
            }
            b.segments.back().files.push_back({name, mode});
            ++b.end;
            bytes += file_bytes;
            size += cost;
        }
        return out;
    }

    // The staged copy of upload i, to be sent.
    servers::SftpHandle::Put staged_put(const DeployPlan& p, const std::string& staging, const std::vector<size_t>& seg_of,
                                        size_t i) const {
        auto f = p.files.find(p.upload[i]);
        if (f == p.files.end()) throw error_msg("file vanished");
        return {fmt::format("{}/{}/{}", staging, seg_of[i], folder_and_name(p.upload[i]).second),
                local_reader(f->second.path), 0600, false};
    }

    // Reports files [done, upto) as in place.
    void report_placed(const DeployPlan& p, size_t& done, size_t upto) {
        for (; done < upto; ++done) {
            emit("upload", p.upload[done], done + 1, p.upload.size());
            log_ += "↑ " + lossy_utf8(p.upload[done]) + "\n";
        }
    }

    // Through root: one root process for the whole run where the server's perl can do it, fed the
    // files' content as it is read (feed_root). Else the login user sends the files into a private
    // staging folder of its own in the server's /tmp, in a few subfolders (staging_subfolders), and
    // root commands of many files each put them in place while later ones are still on their way
    // (put_in_batches); the staging folder goes at the end whatever happens (a run cut short leaves
    // it to the next run's sweep). Files are reported as root puts them in place; the first failure,
    // of either side, stops the run with every earlier file in place and no later one.
    void uploads_as_root(const DeployPlan& p) {
        const std::string staging = std::string(kStagedCopy) + new_uuid();
        const std::string root = resolve_remote_path(cfg_.remote_path, "");
        // The shell's root commands take the placer's name: no placer took it then.
        const std::string private_name = started() ? private_name_ : servers::temp_path_beside("put");
        keep_note(may_leave_through_root(staging, private_name, p.upload));

        size_t announced = 0;  // files reported
        std::optional<std::optional<PutFailure>> fed;
        if (lim_.root_perl && started()) fed = feed(p, private_name, true, announced);
        std::optional<PutFailure> failed = fed ? *fed : std::nullopt;
        // Without perl (or where it cannot do it) the shell does it.
        if (!fed) {
            const std::vector<size_t> seg_of = staging_subfolders(p);
            // The staging folder and its subfolders, as the login user.
            const size_t segs = *std::max_element(seg_of.begin(), seg_of.end()) + 1;
            servers::CmdOutput made = servers::exec(
                session_,
                fmt::format("umask 077 && mkdir -- {0} && cd -- {0} && seq 0 {1} | xargs mkdir --", shell_quote(staging), segs - 1),
                lim_.mkdir);
            if (made.code != 0) throw error_msg("staging failed: " + truncate_output(made.stderr_text, 300));
            failed = put_in_batches(p, root, staging, private_name, seg_of, announced);
            try {
                servers::exec(session_, "rm -rf -- " + shell_quote(staging), lim_.remove);
            } catch (const AppError&) {
                left_.staging.insert(staging);
            }
        }
        end_uploads(p, failed, announced);
    }

    // The run stops at the first upload that failed, reported if it was not yet.
    void end_uploads(const DeployPlan& p, const std::optional<PutFailure>& failed, size_t announced) {
        if (!failed) return;
        const std::string& rel = p.upload[failed->index];
        if (announced <= failed->index) emit("upload", rel, failed->index + 1, p.upload.size());
        throw upload_failure(rel, failed->error);
    }

    // One process of the server's perl for the whole run, fed the files' content as it is read
    // (feed_root): root's, or the login user's own. Nothing when the server has no perl that can do
    // it: nothing was sent then. The private folders that a run cut short may have left are the run's
    // to remove, the login user's own too: its placer removes it as its input ends, but not when the
    // placer itself was killed.
    std::optional<std::optional<PutFailure>> feed(const DeployPlan& p, const std::string& private_name, bool as_root,
                                                  size_t& announced) {
        // The start command's placer is of the route it said; none of another goes in its place.
        if (started_->direct(lim_.write_check) != std::optional<bool>(!as_root)) {
            stop_start();
            return std::nullopt;
        }
        auto file = [&](size_t i) {
            auto f = p.files.find(p.upload[i]);
            if (f == p.files.end()) throw error_msg("file vanished");
            auto [dir, name] = folder_and_name(p.upload[i]);
            return RootFeedFile{std::move(dir), std::move(name), f->second.mode, local_reader(f->second.path)};
        };
        // Told by the thread that hears the placer, the only one that reports until the feed is over.
        RootFeedResult r = feed_root(*started_, lim_, p.upload.size(), file,
                                     [&](size_t upto) { report_placed(p, announced, upto); });
        // A placer that failed removed its private folder; one that was killed (kill -9, the OOM killer)
        // did not, and the shell it ran under may report its end as any other failure.
        if (r.unsure || r.failure) left_fed(p, private_name, r.unsure ? r.unsure : r.failure->index + 1, !as_root);
        if (r.no_perl) return std::nullopt;
        return std::move(r.failure);
    }

    // Root commands of many files each (root_put_script, by the shell), while the next batch is being
    // sent; at most two batches wait in /tmp at once. Files are reported as each command ends.
    std::optional<PutFailure> put_in_batches(const DeployPlan& p, const std::string& root, const std::string& staging,
                                             const std::string& private_name, const std::vector<size_t>& seg_of,
                                             size_t& announced) {
        const size_t total = p.upload.size();
        std::string fixed = root_put_script(root, staging, private_name, {}, false);
        const std::size_t fixed_size = fixed.size() + 3 * static_cast<std::size_t>(std::count(fixed.begin(), fixed.end(), '\'')) + 512;
        const std::vector<RootBatch> batches = root_batches(p, fixed_size, seg_of);
        std::vector<size_t> batch_of(total);
        for (size_t b = 0; b < batches.size(); ++b)
            for (size_t i = batches[b].first; i < batches[b].end; ++i) batch_of[i] = b;

        struct Shared {
            std::mutex mu;
            std::condition_variable cv;
            size_t staged = 0;       // files sent, in order
            bool sending = true;     // the SFTP side still goes on
            size_t placing = 0;      // the batch root works on (or waits for)
            std::optional<PutFailure> failure;  // root's
        } sh;

        auto place = [&] {
            for (size_t b = 0; b < batches.size(); ++b) {
                size_t end;
                {
                    std::unique_lock lk(sh.mu);
                    sh.cv.wait(lk, [&] { return sh.staged >= batches[b].end || !sh.sending; });
                    end = std::min(batches[b].end, sh.staged);
                }
                if (end <= batches[b].first) return;
                if (auto f = put_as_root(p, batches[b], end, root, staging, private_name, announced)) {
                    std::lock_guard lk(sh.mu);
                    sh.failure = std::move(f);
                    sh.cv.notify_all();
                    return;
                }
                {
                    std::lock_guard lk(sh.mu);
                    sh.placing = b + 1;
                    sh.cv.notify_all();
                }
                if (end < batches[b].end) return;
            }
        };
        auto placing = std::async(std::launch::async, [&] {
            try {
                place();
            } catch (...) {
                std::lock_guard lk(sh.mu);
                sh.failure = PutFailure{std::min(announced, total - 1), current_exception_as_app_error()};
                sh.cv.notify_all();
            }
        });

        std::optional<PutFailure> sent;
        try {
            auto h = servers::open_sftp(session_);
            auto item = [&](size_t i) { return staged_put(p, staging, seg_of, i); };
            // A file in place in /tmp: root may take it; the sending waits while two batches wait there.
            auto staged = [&](size_t i) {
                std::unique_lock lk(sh.mu);
                sh.staged = i + 1;
                sh.cv.notify_all();
                sh.cv.wait(lk, [&] { return sh.failure || batch_of[i] <= sh.placing + 1; });
                if (sh.failure) throw error_msg("stopped");
            };
            // The staging folder is the one name there that the sweep looks at.
            sent = h->put_files(total, item, staged, lim_.upload_window, {lim_.keep_fresh, clock_offset_, {staging}});
        } catch (const AppError& e) {
            std::lock_guard lk(sh.mu);
            sent = PutFailure{sh.staged, e};
        }
        {
            std::lock_guard lk(sh.mu);
            if (sent) sh.staged = std::min(sh.staged, sent->index);
            sh.sending = false;
            sh.cv.notify_all();
        }
        placing.get();
        return sh.failure ? sh.failure : sent;
    }

    // One root command for the files [batch.first, end); those it put in place are reported and
    // logged when it ends. Gives the first file that failed, with the reason.
    std::optional<PutFailure> put_as_root(const DeployPlan& p, const RootBatch& batch, size_t end, const std::string& root,
                                          const std::string& staging, const std::string& private_name, size_t& announced) {
        std::vector<RootPutSegment> segments;
        for (size_t s = 0; s < batch.segments.size() && batch.starts[s] < end; ++s) {
            segments.push_back(batch.segments[s]);
            segments.back().files.resize(std::min(segments.back().files.size(), end - batch.starts[s]));
        }
        size_t done = batch.first;
        std::string line;
        auto report = [&](const std::string& chunk) {
            for (char c : chunk) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                report_placed(p, done, std::min(end, batch.first + static_cast<size_t>(std::strtoull(line.c_str(), nullptr, 10))));
                line.clear();
                announced = std::max(announced, done);
            }
        };
        servers::Wrapped w = servers::sudo_wrap(session_->server, session_->sudo_password,
                                                root_put_script(root, staging, private_name, segments, false));
        try {
            servers::CmdOutput out = servers::run_command(session_, w.command, w.stdin_text, lim_.sudo_copy);
            report(out.stdout_text);
            if (out.code == 0 && done == end) return std::nullopt;
            if (!out.code) left_private(private_name, segments);
            const std::string err = out.stderr_text.empty() ? "failed" : out.stderr_text;
            return PutFailure{std::min(done, end - 1), AppError::ssh(truncate_output(err, 300))};
        } catch (const AppError& e) {
            left_private(private_name, segments);
            return PutFailure{std::min(done, end - 1), e};
        }
    }

    void deletions(const DeployPlan& p) {
        if (p.del.empty()) return;
        std::vector<std::string> remote;
        remote.reserve(p.del.size());
        for (const auto& rel : p.del) remote.push_back(resolve_remote_path(cfg_.remote_path, rel));
        const std::string root_head = as_root() ? root_tree_script(resolve_remote_path(cfg_.remote_path, ""), false) : "";
        std::size_t done = 0;
        // As root a batch names each folder once besides its files' names: its paths get half the room.
        for (const auto& batch : split_commands(remote, as_root() ? kCommandBytes / 2 + root_head.size() : 9, wrapped(),
                                                kDeleteBatch)) {
            emit("delete", fmt::format("{} files", batch.size()), 0, p.del.size());
            // rm takes a link away, never what it points at.
            std::string cmd = as_root() ? root_removal(root_head, {p.del.begin() + done, p.del.begin() + done + batch.size()})
                                        : join_quoted("rm -f --", batch);
            servers::CmdOutput out = servers::exec_as_root(session_, cmd, lim_.remove);
            if (out.code != 0) throw error_msg("delete failed: " + truncate_output(out.stderr_text, 300));
            for (std::size_t i = 0; i < batch.size(); ++i) log_ += "✕ " + lossy_utf8(p.del[done + i]) + "\n";
            done += batch.size();
        }
    }

    // Root removes the files folder by folder, each folder entered from the remote root down; one that
    // is gone already has nothing left to remove.
    static std::string root_removal(std::string cmd, const std::vector<std::string>& rels) {
        cmd += "rc=0\n";
        for (std::size_t i = 0; i < rels.size();) {
            const std::string dir = folder_and_name(rels[i]).first;
            std::string names;
            for (; i < rels.size() && folder_and_name(rels[i]).first == dir; ++i)
                names += " " + shell_quote("./" + folder_and_name(rels[i]).second);
            if (dir.empty()) {
                cmd += "{ cd -P /dev/fd/8 && rm -f --" + names + "; } || rc=1\n";
            } else {
                cmd += fmt::format("if cd -P /dev/fd/8 && [ -e {0} ]; then {{ th_in {0} && rm -f --{1}; }} || rc=1; fi\n",
                                   shell_quote(dir), names);
            }
        }
        return cmd + "exit $rc\n";
    }

    void post_commands() {
        each_command(cfg_.post_remote, "post", [&](const std::string& cmd, uint64_t index, uint64_t) {
            servers::Wrapped w = servers::sudo_wrap(session_->server, session_->sudo_password,
                                                    "cd -- " + shell_quote(cfg_.remote_path) + " && " + cmd + " 2>&1");
            servers::CmdOutput out =
                exec_streaming(session_, w.command, w.stdin_text, lim_.post_command,
                               [&](const std::string& piece) { emit("post-output", piece, index, 0); });
            log_ += out.stdout_text;
            if (out.code != 0) throw error_code(codes::POST_COMMAND_FAILED, cmd);
        });
    }

    void record(bool ok, const std::string& summary) {
        try {
            auto db = st_.db.lock();
            SQLite::Statement q(*db,
                                "INSERT INTO deploys (id,project_id,server_id,ts,status,summary,log) "
                                "VALUES (?1,?2,?3,?4,?5,?6,?7)");
            q.bind(1, id_);
            q.bind(2, project_.id);
            q.bind(3, cfg_.server_id);
            q.bind(4, now_rfc3339());
            q.bind(5, ok ? "success" : "failed");
            q.bind(6, summary);
            q.bind(7, truncate_output(log_, kLogLimit));
            q.exec();
        } catch (...) {
            // The run's outcome stands whether or not its row could be kept.
        }
        log_activity(st_, ok ? "success" : "error", "deploy", project_.name + ": " + summary);
        emit(ok ? "done" : "failed", summary, 0, 0);
    }

    AppState& st_;
    servers::SessionCache& sv_;
    const DeployLimits& lim_;
    std::string id_;
    projects::Project project_;
    DeployConfig cfg_;
    std::shared_ptr<servers::SshSession> session_;
    // The start command, with the placer's private folder name and the folders it was given; its
    // start goes last: the start waits for the walk, and is waited for before the rest goes.
    std::unique_ptr<RunStarted> started_;
    std::string private_name_;
    std::vector<std::string> start_dirs_;
    std::string log_;
    int64_t clock_offset_ = 0;  // seconds the server's clock is ahead of ours
    Leftovers left_;
    // Leads the digits of the run's temporary names, so that a note can name them all before they exist.
    std::string mark_ = new_uuid().substr(0, 8);
    fs::path note_;
    std::shared_future<void> starting_;
};

}  // namespace

DeployPlan run_deploy(AppState& st, servers::SessionCache& sessions, const std::string& project_id,
                      const std::string& deploy_id, bool plan_only, const DeployLimits& limits) {
    DeployRun run(st, sessions, limits, deploy_id, entry_checks(st, project_id));
    return plan_only ? run.plan_only() : run.run();
}

std::string start_deploy(AppState& st, servers::SessionCache& sessions, const std::string& project_id,
                         const DeployLimits& limits) {
    std::string id = new_uuid();
    log_activity(st, "info", "deploy", "Deploy started", project_id);
    Executors::start_long([&st, &sessions, project_id, id, limits] {
        std::optional<Entry> entry;
        try {
            entry = entry_checks(st, project_id);
        } catch (...) {
            // Nobody awaits this run: the page learns of the refusal from the event and the log.
            AppError e = current_exception_as_app_error();
            log_activity(st, "error", "deploy", "Deploy failed: " + e.display(), project_id);
            emit_deploy_progress(st, id, "failed", e.display(), 0, 0);
            return;
        }
        try {
            DeployRun(st, sessions, limits, id, std::move(*entry)).run();
        } catch (...) {
            // Recorded and reported by the run itself.
        }
    });
    return id;
}

servers::CmdOutput exec_streaming(const std::shared_ptr<servers::SshSession>& session, const std::string& command,
                                  const std::optional<std::string>& stdin_text, std::chrono::milliseconds limit,
                                  const servers::OutputObserver& observer) {
    return servers::run_command(session, command, stdin_text, limit, observer);
}

}  // namespace th::deploy
