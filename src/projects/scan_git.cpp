/*
 * Gathers facts about a project's repository by running one git command per fact, and derives the
 * health warnings from them. git_stdout turns a failed run into an empty optional,
 * collect_git_facts then leaves that key out, and build_warnings takes the resulting object and
 * tests each key before reading it. Both build the git prefix once and reuse it. The timeout
 * applies to each run, so a whole collection can take several times as long.
 */
#include "projects/scan_git.hpp"

#include <charconv>
#include <string_view>

#include "core/error.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "projects/git_run.hpp"

namespace th::projects {

namespace fs = std::filesystem;

std::optional<std::string> git_stdout(const std::vector<std::string>& args, const fs::path& folder,
                                      std::chrono::milliseconds timeout) {
    return git_stdout(git_prefix(folder, GitRun::Read, timeout), args, folder, timeout);
}

std::optional<std::string> git_stdout(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
                                      const fs::path& folder, std::chrono::milliseconds timeout) {
    try {
        ProcOutput out = run_git_with(prefix, folder, args, timeout);
        // A run without an exit status counts as failed. Success with no output gives an empty
        // string, not nothing, and the check-ignore test in build_warnings relies on that
        // difference.
        if (!out.code || *out.code != 0) return std::nullopt;
        return std::string(trim_unicode(out.out));
    } catch (const AppError&) {
        // git missing, or it ran past the limit: the fact stays unknown.
        return std::nullopt;
    }
}

namespace {

// Accepts the text only when all of it is digits after an optional plus: "+12" gives 12, while
// "12x", "-3", empty text and a number beyond 64 bits give 0.
std::uint64_t parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t v = 0;
    if (s.empty()) return 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return v;
}

// The last line counts without a line feed, which git_stdout has trimmed off: "a\n\nb" gives 2.
std::uint64_t non_empty_lines(std::string_view s) {
    std::uint64_t n = 0;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty()) ++n;
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return n;
}

}  // namespace

Json collect_git_facts(const fs::path& folder, std::chrono::milliseconds timeout) {
    auto read = git_prefix(folder, GitRun::Read, timeout);
    auto run = [&](std::vector<std::string> args) { return git_stdout(read, args, folder, timeout); };
    // The text is compared because git also exits with 0 when it prints "false", as in a bare
    // repository.
    bool is_repo = run({"rev-parse", "--is-inside-work-tree"}) == std::optional<std::string>("true");
    if (!is_repo) return Json{{"isRepo", false}};

    std::optional<std::string> branch = run({"rev-parse", "--abbrev-ref", "HEAD"});
    std::optional<Json> last;
    if (auto log = run({"log", "-1", "--format=%h|%an|%aI|%s"})) {
        std::vector<std::string> pieces;
        std::string_view rest = *log;
        // Only the first three bars split, so the subject keeps its own: "h|a|d|fix x|y" gives the
        // message "fix x|y".
        while (pieces.size() < 3) {
            std::size_t bar = rest.find('|');
            if (bar == std::string_view::npos) break;
            pieces.emplace_back(rest.substr(0, bar));
            rest.remove_prefix(bar + 1);
        }
        pieces.emplace_back(rest);
        if (pieces.size() == 4) {
            last = Json{{"author", pieces[1]}, {"date", pieces[2]}, {"hash", pieces[0]}, {"message", pieces[3]}};
        }
    }
    std::optional<std::uint64_t> dirty;
    // A clean tree gives 0, a failed run no value. Trimming may take the leading space of the
    // first status line, which leaves the line count unchanged.
    if (auto status = run({"status", "--porcelain"})) dirty = non_empty_lines(*status);
    std::optional<std::uint64_t> commits;
    if (auto count = run({"rev-list", "--count", "HEAD"})) commits = parse_count(*count);
    std::optional<std::string> remote = run({"remote", "get-url", "origin"});

    // Keys go in sorted order.
    Json g = Json::object();
    if (branch) g["branch"] = *branch;
    if (commits) g["commits"] = *commits;
    if (dirty) g["dirty"] = *dirty;
    g["isRepo"] = true;
    if (last) g["lastCommit"] = std::move(*last);
    if (remote) g["remote"] = *remote;
    return g;
}

Json build_warnings(const fs::path& folder, const Json& git, const std::vector<std::string>& env_files,
                    std::uint64_t secret_count, std::chrono::milliseconds timeout) {
    bool is_repo = git.contains("isRepo") && git["isRepo"].is_boolean() && git["isRepo"].get<bool>();
    bool env_not_ignored = false;
    if (is_repo && !env_files.empty()) {
        auto read = git_prefix(folder, GitRun::Read, timeout);
        // check-ignore exits with 0 only for an ignored path, so nothing means not ignored, or
        // that git failed. One such file settles the warning.
        for (const auto& path : env_files) {
            // "--" keeps a path that begins with "-" from being read as an option.
            if (!git_stdout(read, {"check-ignore", "-q", "--", path}, folder, timeout)) {
                env_not_ignored = true;
                break;
            }
        }
    }
    std::error_code ec;
    // With ec, a folder that cannot be examined counts as having no readme instead of throwing.
    bool has_readme = fs::exists(folder / "README.md", ec) || fs::exists(folder / "readme.md", ec);

    Json w = Json::array();
    if (!has_readme) w.push_back(Json{{"code", "no_readme"}});
    if (!is_repo) w.push_back(Json{{"code", "no_git"}});
    if (env_not_ignored) w.push_back(Json{{"code", "env_not_ignored"}});
    if (secret_count >= 1) w.push_back(Json{{"code", "secrets_found"}, {"count", secret_count}});
    if (git.contains("dirty") && git["dirty"].is_number_unsigned() && git["dirty"].get<std::uint64_t>() > 0)
        w.push_back(Json{{"code", "uncommitted"}, {"count", git["dirty"].get<std::uint64_t>()}});
    return w;
}

}  // namespace th::projects
