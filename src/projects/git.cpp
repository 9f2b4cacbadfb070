/*
 * Runs the git program in a project's folder and turns its text output into JSON for the status,
 * log and branch views, or returns it as it is. Each entry point looks up the project root first,
 * and nearly all calls go through run_git, which turns a failed run into an exception carrying
 * git's error text. Commits and the named operations write to the activity log after git has
 * succeeded.
 */
#include "projects/git.hpp"

#include <charconv>
#include <optional>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "projects/paths.hpp"

namespace th::projects {

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// Returns 0 when the marker is missing, no digit follows it, or the number does not fit. From
// "[ahead 3, behind 2]" the two calls in parse_status get 3 and 2.
int32_t number_after(std::string_view text, std::string_view marker) {
    size_t at = text.find(marker);
    if (at == std::string_view::npos) return 0;
    std::string_view rest = text.substr(at + marker.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v);
    (void)p;
    return ec == std::errc() ? v : 0;
}

std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    ProcOutput out = run_with_timeout("git", args, cwd, kGitTimeout);
    // A run that ended without an exit code counts as failed, just like a non-zero one.
    if (out.code && *out.code == 0) return out.out;
    // Names only the subcommand, so commit messages and paths given as arguments are not repeated
    // in the error.
    throw error_msg("git " + (args.empty() ? std::string() : args[0]) + ": " + trimmed(out.err));
}

void check_git_path(const std::string& value) {
    if (value.empty()) return;
    // git would read a leading "-" as an option, and a NUL would end the argument early. Branch
    // names go through this test as well.
    if (value[0] == '-' || value.find('\0') != std::string::npos) throw error_msg("invalid path");
}

StatusParse parse_status(std::string_view out) {
    StatusParse r;
    for (std::string_view line : split_lines(out)) {
        if (line.size() < 3) continue;
        // The -b header gives the branch and, when it differs from its upstream, the counts: "##
        // main...origin/main [ahead 2]" sets ahead to 2 and leaves behind at 0.
        if (line.substr(0, 3) == "## ") {
            std::string_view rest = line.substr(3);
            r.ahead = number_after(rest, "[ahead ");
            r.behind = number_after(rest, "behind ");
            continue;
        }
        if (line.size() == 3) continue;
        Json f = Json::object();
        // Column 0 is the index state, column 1 the worktree state, and the path starts at column
        // 3. " M src/a.cpp" gives an empty index, "M" and "src/a.cpp", since trimming turns the
        // blank into an empty text.
        f["index"] = trimmed(line.substr(0, 1));
        f["path"] = strip_quotes(line.substr(3));
        f["worktree"] = trimmed(line.substr(1, 1));
        r.files.push_back(std::move(f));
    }
    return r;
}

Json git_status(AppState& st, const std::string& project_id) {
    auto root = project_root(st, project_id);
    // Does not use run_git, because git exits with an error outside a repository and that is a
    // normal answer here, not a failure.
    ProcOutput probe = run_with_timeout("git", {"rev-parse", "--is-inside-work-tree"}, root, kGitTimeout);
    if (trimmed(probe.out) != "true") return Json{{"isRepo", false}};
    std::string branch;
    // HEAD cannot be resolved in a repository without commits; the branch then stays empty and the
    // status is still returned.
    try {
        branch = trimmed(run_git(root, {"rev-parse", "--abbrev-ref", "HEAD"}));
    } catch (const AppError&) {
    }
    // Not guarded like its neighbours: without the file list there is no useful answer, so the
    // error goes to the caller.
    StatusParse s = parse_status(run_git(root, {"status", "--porcelain=v1", "-b"}));
    bool has_remote = false;
    try {
        has_remote = !trimmed(run_git(root, {"remote", "-v"})).empty();
    } catch (const AppError&) {
    }
    Json j = Json::object();
    j["ahead"] = s.ahead;
    j["behind"] = s.behind;
    j["branch"] = branch;
    j["files"] = std::move(s.files);
    j["hasRemote"] = has_remote;
    j["isRepo"] = true;
    return j;
}

Json git_log(AppState& st, const std::string& project_id, uint64_t limit) {
    auto root = project_root(st, project_id);
    // Brings the limit into 1..500: 0 becomes 1 and 1000 becomes 500.
    uint64_t n = limit == 0 ? 1 : std::min<uint64_t>(limit, 500);
    // Fields are split by the control byte 1F, which hardly occurs in names or subjects, unlike
    // spaces or commas. The order here fixes the part numbers used below.
    std::string out = run_git(root, {"log", "-" + std::to_string(n), "--format=%H%x1f%h%x1f%an%x1f%aI%x1f%s"});
    Json arr = Json::array();
    for (std::string_view line : split_lines(out)) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            size_t us = line.find('\x1f', start);
            // The last field has no separator after it and runs to the end of the line. An empty
            // field still gives a part, so an empty subject keeps the count at 5.
            parts.emplace_back(line.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
            if (us == std::string_view::npos) break;
            start = us + 1;
        }
        if (parts.size() != 5) continue;
        Json e = Json::object();
        e["author"] = parts[2];
        e["date"] = parts[3];
        e["hash"] = parts[0];
        e["message"] = parts[4];
        e["short"] = parts[1];
        arr.push_back(std::move(e));
    }
    return arr;
}

Json git_branches(AppState& st, const std::string& project_id) {
    auto root = project_root(st, project_id);
    // Branch formats take "%1f" for the separator; "%x1f" would come out literally.
    std::string out = run_git(root, {"branch", "--format=%(HEAD)%1f%(refname:short)"});
    Json arr = Json::array();
    for (std::string_view line : split_lines(out)) {
        size_t us = line.find('\x1f');
        if (us == std::string_view::npos) continue;
        Json e = Json::object();
        // git puts "*" in the HEAD column for the checked-out branch and a blank for the others.
        e["current"] = line.substr(0, us) == "*";
        e["name"] = std::string(line.substr(us + 1));
        arr.push_back(std::move(e));
    }
    return arr;
}

std::string git_diff(AppState& st, const std::string& project_id, const std::string& path, bool staged) {
    auto root = project_root(st, project_id);
    check_git_path(path);
    std::vector<std::string> args{"diff", "--no-color"};
    // With --cached the diff compares the index with the last commit; without it, the working
    // files with the index.
    if (staged) args.push_back("--cached");
    // Everything after "--" is taken as a path, even when a branch has the same name.
    args.push_back("--");
    args.push_back(path);
    return run_git(root, args);
}

std::string git_commit(AppState& st, const std::string& project_id, const std::string& message,
                       const std::vector<std::string>& paths) {
    auto root = project_root(st, project_id);
    // Tested before anything is staged, so a refused message leaves the index as it was.
    if (trim_unicode(message).empty()) throw error_code(codes::EMPTY_MESSAGE);
    if (!paths.empty()) {
        // All paths are checked before the first git call, so one bad path means none is staged.
        for (const auto& p : paths) check_git_path(p);
        std::vector<std::string> args{"add", "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        run_git(root, args);
    } else {
        // No paths means everything: new, changed and deleted files are staged.
        run_git(root, {"add", "-A"});
    }
    // If this fails, the changes staged above stay staged.
    std::string out = run_git(root, {"commit", "-m", message});
    log_activity(st, "success", "git", "Commit: " + message);
    return out;
}

std::string git_op(AppState& st, const std::string& project_id, const std::string& op,
                   const std::optional<std::string>& arg) {
    auto root = project_root(st, project_id);
    // Used only by operations that need an argument. It throws the given text when arg is missing
    // and otherwise returns a reference into the caller's arg.
    auto need = [&](const char* missing) -> const std::string& {
        if (!arg) throw error_msg(missing);
        check_git_path(*arg);
        return *arg;
    };
    std::vector<std::string> args;
    // Only operations in this chain reach git, and op itself is never passed on. For "pull",
    // --ff-only makes git stop when the histories have diverged instead of creating a merge.
    if (op == "init")
        args = {"init"};
    else if (op == "fetch")
        args = {"fetch", "--all", "--prune"};
    else if (op == "pull")
        args = {"pull", "--ff-only"};
    else if (op == "push")
        args = {"push"};
    else if (op == "stash")
        args = {"stash"};
    else if (op == "stash-pop")
        args = {"stash", "pop"};
    else if (op == "checkout")
        args = {"checkout", need("branch required")};
    else if (op == "new-branch")
        args = {"checkout", "-b", need("branch required")};
    else if (op == "discard")
        args = {"checkout", "--", need("path required")};
    else
        throw error_msg("unknown git operation");
    std::string out = run_git(root, args);
    // Reached only when git succeeded; arg is logged even for operations that do not use it.
    log_activity(st, "info", "git", "git " + op, arg.value_or(""));
    return out;
}

}  // namespace th::projects
