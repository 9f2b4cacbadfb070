/*
 * Works on remote files as the login user over SFTP first and turns to root through sudo only when
 * that fails and the server allows it. Reads go back through a root script's output; writes go
 * through a temporary file that root copies into place. Searching takes another way: it runs grep
 * in a shell and parses the printed lines. The path helpers at the end belong together: a path is
 * normalised first and only then judged for deletion.
 */
#include "servers/remote_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "servers/checks.hpp"
#include "servers/exec.hpp"
#include "servers/root_paths.hpp"

namespace th::servers {

using namespace std::chrono_literals;

namespace {

// Limit for the root fallback of one read or write; the search sets its own, longer one.
constexpr auto kRootLimit = 60s;

// base must come without a trailing slash, since one is added here. The mode holds the file type
// and the permission bits together: 0040755 gives a folder with "755", 0100644 a plain file with
// "644". Without a mode the entry counts as no folder.
projects::FileEntry to_entry(const std::string& base, const SftpName& n) {
    projects::FileEntry e;
    e.name = n.name;
    e.path = base + "/" + n.name;
    const auto& a = n.attrs;
    e.is_dir = a.permissions && (*a.permissions & 0170000) == 0040000;
    e.size = a.size.value_or(0);
    if (a.mtime) e.modified = static_cast<int64_t>(*a.mtime);
    if (a.permissions) e.permissions = fmt::format("{:o}", *a.permissions & 07777);
    return e;
}

}  // namespace

std::vector<projects::FileEntry> list_remote_dir(const std::shared_ptr<SshSession>& session, const std::string& path) {
    auto h = open_sftp(session);
    std::vector<SftpName> names;
    try {
        names = h->read_dir(path);
    } catch (const AppError& e) {
        drop_sftp(*session);
        throw AppError::sftp(e.detail());
    }
    // The root folder "/" becomes empty here, so its entries get "/etc" and not "//etc".
    std::string base = path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::vector<projects::FileEntry> out;
    out.reserve(names.size());
    for (const auto& n : names)
        if (n.name != "." && n.name != "..") out.push_back(to_entry(base, n));
    projects::sort_file_entries(out);
    return out;
}

// Three steps: read over SFTP, on failure stat the path, and only if that fails too read as root.
// Which error the caller sees depends on where this stops: the read's when stat works, the stat's
// when there is no sudo, otherwise the root command's.
std::string read_remote_file(const std::shared_ptr<SshSession>& session, const std::string& path, uint64_t limit) {
    auto h = open_sftp(session);
    // The read goes first: its open answers what a look at the file would, and the size travels with
    // the first pieces. Only a failed read costs the look that tells which route is left.
    std::optional<AppError> read_failure;
    try {
        return h->read_file(path, limit);
    } catch (const AppError& e) {
        // A file that is too large stays so for root, so the fallback is not tried.
        if (e.kind() == AppError::Kind::Msg) throw;  // FILE_TOO_LARGE
        read_failure = AppError::sftp(e.detail());
    }
    std::optional<AppError> stat_failure;
    try {
        h->stat(path);
    } catch (const AppError& e) {
        stat_failure = AppError::sftp(e.detail());
    }
    // A file the login user can see but not read, or a read that broke off, stays an SFTP failure.
    if (!stat_failure) throw *read_failure;
    if (runs_without_sudo(session->server)) throw *stat_failure;
    // One byte more than the limit tells a longer file from one of exactly the limit.
    uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
    RawOutput r = exec_as_root_raw(session, root_read_script(path, want), kRootLimit);
    if (r.code != 0) throw AppError::ssh(truncate_output(lossy_utf8(r.err), 500));
    // With a limit of 5242880 the script is asked for 5242881 bytes; getting all of them proves
    // the file is longer. UINT64_MAX is passed on unchanged above, as adding one would wrap to 0.
    if (r.out.size() > limit) throw error_code(codes::FILE_TOO_LARGE);
    return std::move(r.out);
}

void upload_through_root(const std::shared_ptr<SshSession>& session, const std::string& target, const ReadAt& content,
                         std::chrono::milliseconds limit, const std::string& direct_failure) {
    auto h = open_sftp(session);
    const std::string tmp = "/tmp/.thb-" + new_uuid();
    try {
        // Mode 0600 keeps the content from other users while it lies in the shared /tmp.
        h->write_file(tmp, content, 0600);
    } catch (const AppError& e) {
        throw AppError::sftp(e.detail());
    }
    auto remove_tmp = [&] {
        // Gone already when the copy ran; any failure here only leaves a private file behind.
        try {
            h->remove(tmp);
        } catch (const AppError&) {
        }
    };
    CmdOutput r;
    try {
        // Two kinds of failure: an exception means the command could not be carried out and is
        // passed on as it is; a non-zero exit code is reported below with its standard error. Both
        // remove the temporary file first.
        r = exec_as_root(session, root_write_script(tmp, target), limit);
    } catch (const AppError&) {
        remove_tmp();
        throw;
    }
    if (r.code == 0) return;
    remove_tmp();
    std::string err = truncate_output(r.stderr_text, 300);
    if (direct_failure.empty()) throw AppError::ssh(err);
    throw AppError::ssh(fmt::format("{}; sudo write failed: {}", direct_failure, err));
}

// The direct error is kept as text for the root route, so if both fail the message names both
// causes. The second attempt builds a new reader over the same content, which must stay alive
// until the call returns.
void write_remote_file(const std::shared_ptr<SshSession>& session, const std::string& path, std::string_view content) {
    auto h = open_sftp(session);
    try {
        h->write_file(path, bytes_reader(content));
        return;
    } catch (const AppError& e) {
        AppError direct = AppError::sftp(e.detail());
        if (runs_without_sudo(session->server)) throw direct;
        upload_through_root(session, path, bytes_reader(content), kRootLimit, direct.display());
    }
}

void backup_remote_file(AppState& st, const std::string& server_id, const std::string& remote_path,
                        std::string_view bytes) {
    // For "/etc/nginx/nginx.conf" the backup is named "nginx.conf"; a path without a slash is its
    // own name.
    size_t slash = remote_path.rfind('/');
    std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
    projects::write_backup(st, "remote:" + server_id, remote_path, name, bytes);
}

// The empty case is tested here, ahead of the single-line check, and gives for example "invalid
// path".
void ensure_one_line(std::string_view value, std::string_view what) {
    if (value.empty()) throw error_msg(fmt::format("invalid {}", what));
    ensure_single_line(value, what);
}

std::vector<projects::SearchHit> parse_grep_lines(std::string_view output) {
    std::vector<projects::SearchHit> hits;
    for (std::string_view line : split_lines(output)) {
        size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) continue;
        size_t c2 = line.find(':', c1 + 1);
        std::string_view num = line.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        // std::from_chars takes no leading "+", so it is removed first.
        if (!num.empty() && num[0] == '+') num.remove_prefix(1);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
        // The number must fill the whole field: "12a" or a value beyond 64 bits drops the line.
        if (num.empty() || ec != std::errc() || p != num.data() + num.size()) continue;
        std::string_view rest = c2 == std::string_view::npos ? std::string_view() : line.substr(c2 + 1);
        hits.push_back({std::string(line.substr(0, c1)), n,
                        truncate_output(trim_unicode(rest), projects::kHitTextBytes)});
    }
    return hits;
}

std::vector<projects::SearchHit> search_remote(const std::shared_ptr<SshSession>& session, const std::string& root,
                                               const std::string& pattern, uint32_t limit, bool regex,
                                               bool case_sensitive) {
    ensure_one_line(root, "path");
    ensure_one_line(pattern, "pattern");
    // A plain search that ignores case gives "-rnIFi": F takes the pattern literally, E as an
    // extended regular expression.
    std::string opts = std::string("-rnI") + (regex ? "E" : "F") + (case_sensitive ? "" : "i");
    uint32_t n = std::clamp<uint32_t>(limit, 1, 5000);
    // The pattern follows -e and the folder follows "--", so neither is read as an option when it
    // begins with "-". Both are quoted for the shell.
    std::string cmd = fmt::format(
        "grep {} --exclude-dir=node_modules --exclude-dir=.git --exclude-dir=vendor --exclude-dir=target -m 50 -e {} "
        "-- {} 2>/dev/null | head -n {}",
        opts, shell_quote(pattern), shell_quote(root), n);
    CmdOutput r = exec_as_root(session, cmd, 180s);
    return parse_grep_lines(r.stdout_text);
}

// Works on the text alone and asks the server nothing, so links are not resolved.
// "/tmp/../etc//x/." becomes "/etc/x", and ".." at the root stays there: "/../etc" gives "/etc".
std::optional<std::string> normalize_remote_path(std::string_view path) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!absolute) return std::nullopt;
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

// Counts slashes, not folders, so the path must be normalised first: "//var" would pass with two.
// "/var/" is cut to "/var" and refused, "/var/log" is accepted, and "/" becomes empty and is
// refused.
bool deletable_remote_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return !path.empty() && std::count(path.begin(), path.end(), '/') >= 2;
}

}  // namespace th::servers
