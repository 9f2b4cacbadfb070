// The commands of the remote file browser, its search, and the comparison and copying of one file
// between a project and a server. A remote path with a NUL is refused before any connection: the SFTP
// and shell layers would cut it short there.
#include <fmt/format.h>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "servers/commands.hpp"
#include "servers/checks.hpp"
#include "servers/exec.hpp"
#include "servers/remote_files.hpp"
#include "servers/root_paths.hpp"
#include "servers/session_cache.hpp"

namespace th::servers {

using namespace std::chrono_literals;

namespace {

bool looks_binary(std::string_view bytes) {
    return bytes.substr(0, projects::kBinaryProbe).find('\0') != std::string_view::npos;
}

// The old content goes to the backups before a remote file is overwritten; a file that cannot be read
// (a new one) has nothing to keep, and a failed backup does not stop the save.
void backup_before_overwrite(AppState& st, const std::shared_ptr<SshSession>& s, const std::string& server_id,
                             const std::string& path) {
    try {
        std::string old = read_remote_file(s, path, kRemoteReadLimit);
        backup_remote_file(st, server_id, path, old);
    } catch (const AppError&) {
    }
}

}  // namespace

Json remote_list(AppState& st, SessionCache& sv, const std::string& id, const std::string& path) {
    projects::check_path_text(path);
    auto s = sv.get_or_connect(st, id);
    Json out = Json::array();
    for (const auto& e : list_remote_dir(s, path)) out.push_back(e.to_json());
    return out;
}

Json remote_read(AppState& st, SessionCache& sv, const std::string& id, const std::string& path) {
    projects::check_path_text(path);
    auto s = sv.get_or_connect(st, id);
    std::string bytes = read_remote_file(s, path, kRemoteReadLimit);
    if (looks_binary(bytes)) throw error_code(codes::BINARY_FILE);
    return lossy_utf8(bytes);
}

Json remote_write(AppState& st, SessionCache& sv, const std::string& id, const std::string& path,
                  const std::string& content, const std::optional<LocalLink>& link) {
    projects::check_path_text(path);
    auto s = sv.get_or_connect(st, id);
    backup_before_overwrite(st, s, id, path);
    write_remote_file(s, path, content);
    log_activity(st, "info", "remote", fmt::format("[{}] saved {}", s->server.name, path), "");
    if (link) {
        st.exec.blocking([&] { projects::write_project_file(st, link->project_id, link->path, content); });
        log_activity(st, "info", "sync", fmt::format("Synced to local {}", link->path), "");
    }
    return nullptr;
}

Json remote_fs_op(AppState& st, SessionCache& sv, const std::string& id, const std::string& op,
                  const std::string& path, const std::optional<std::string>& to) {
    ensure_one_line(path, "path");
    if (op == "rename" && to) ensure_one_line(*to, "path");
    auto s = sv.get_or_connect(st, id);
    // As root, each operation reaches its path one folder at a time and follows no link that another
    // user could have put on the way; as the login user, the plain commands have nothing to abuse.
    const bool root = acts_as_root(s->server);
    std::string cmd;
    if (op == "mkdir") {
        cmd = root ? root_mkdir_script(path) : "mkdir -p -- " + shell_quote(path) + " 2>&1";
    } else if (op == "touch") {
        cmd = root ? root_touch_script(path) : "touch -- " + shell_quote(path) + " 2>&1";
    } else if (op == "delete") {
        // The guard judges the path that rm will get: "//var", "/./etc" or "/tmp/../etc" are no deeper
        // than they look once spelled plainly.
        std::optional<std::string> plain = normalize_remote_path(path);
        if (!plain || !deletable_remote_path(*plain)) throw error_code(codes::REMOTE_PATH_DANGEROUS);
        cmd = root ? root_delete_script(*plain) : "rm -rf -- " + shell_quote(*plain) + " 2>&1";
    } else if (op == "rename") {
        if (!to) throw error_msg("target required");
        cmd = root ? root_rename_script(path, *to) : "mv -- " + shell_quote(path) + " " + shell_quote(*to) + " 2>&1";
    } else {
        throw error_msg("unknown operation");
    }
    CmdOutput r = exec_as_root(s, cmd, 60s);
    if (r.code != 0) throw error_msg(r.stdout_text);
    log_activity(st, "warning", "remote", fmt::format("[{}] {} {}", s->server.name, op, path), "");
    return nullptr;
}

Json remote_search(AppState& st, SessionCache& sv, const std::string& id, const std::string& root,
                   const std::string& query, bool regex, bool case_sensitive) {
    projects::check_path_text(root);
    auto s = sv.get_or_connect(st, id);
    return projects::search_hits_value(search_remote(s, root, query, projects::kMaxSearchHits, regex, case_sensitive));
}

Json sync_compare(AppState& st, SessionCache& sv, const SyncTarget& t) {
    projects::check_path_text(t.remote_path);
    auto s = sv.get_or_connect(st, t.server_id);
    std::optional<std::string> remote, local;
    try {
        remote = lossy_utf8(read_remote_file(s, t.remote_path, kRemoteReadLimit));
    } catch (const AppError&) {
    }
    local = st.exec.blocking([&]() -> std::optional<std::string> {
        try {
            return projects::read_project_text(st, t.project_id, t.path);
        } catch (const AppError&) {
            return std::nullopt;
        }
    });
    Json out = Json::object();
    out["identical"] = local == remote;
    out["local"] = local ? Json(*local) : Json(nullptr);
    out["remote"] = remote ? Json(*remote) : Json(nullptr);
    return out;
}

// Both directions copy the bytes as they are: a file that is not valid UTF-8 arrives unchanged, never
// as a copy with replacement characters in it. A transfer is a long run on a thread of its own: its
// local file work runs right there.
Json sync_transfer(AppState& st, SessionCache& sv, const SyncTarget& t, const std::string& direction) {
    projects::check_path_text(t.remote_path);
    auto s = sv.get_or_connect(st, t.server_id);
    if (direction == "download") {
        std::string bytes = read_remote_file(s, t.remote_path, kRemoteReadLimit);
        if (looks_binary(bytes)) throw error_code(codes::BINARY_FILE);
        Executors::here(
            [&] { projects::write_project_file(st, t.project_id, t.path, bytes, projects::SaveFlush::WhenReplacing); });
        log_activity(st, "info", "sync", fmt::format("\u2B07 {} \u2192 {}", t.remote_path, t.path), "");
    } else if (direction == "upload") {
        std::string bytes = Executors::here([&] { return projects::read_project_bytes(st, t.project_id, t.path); });
        backup_before_overwrite(st, s, t.server_id, t.remote_path);
        write_remote_file(s, t.remote_path, bytes);
        log_activity(st, "info", "sync", fmt::format("\u2B06 {} \u2192 {}", t.path, t.remote_path), "");
    } else {
        throw error_msg("invalid direction");
    }
    return nullptr;
}

}  // namespace th::servers
