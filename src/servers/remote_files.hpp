#pragma once
// Whole remote files and folders: listing over SFTP, reads and writes over SFTP with the root route
// through sudo when the login user cannot, the backups of overwritten remote files, and searching.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "projects/services.hpp"
#include "servers/sftp.hpp"
#include "servers/ssh_session.hpp"

namespace th {
struct AppState;
}

namespace th::servers {

// What every caller allows a remote read.
inline constexpr uint64_t kRemoteReadLimit = 5 * 1024 * 1024;

// The folder's entries without "." and "..", folders first. A failure empties the SFTP slot, so the
// next use opens a new channel. Throws AppError.
std::vector<projects::FileEntry> list_remote_dir(const std::shared_ptr<SshSession>& session, const std::string& path);

// The file's bytes, unchanged. FILE_TOO_LARGE above `limit`. When the login user cannot reach the file
// on a server that works through sudo, root reads it (root_read_script). Throws AppError.
std::string read_remote_file(const std::shared_ptr<SshSession>& session, const std::string& path, uint64_t limit);

// Replaces the file's content (creating it); through sudo when the login user may not write it and the
// server works through sudo. Throws AppError.
void write_remote_file(const std::shared_ptr<SshSession>& session, const std::string& path, std::string_view content);

// Writes `target` as root while keeping an existing file's owner and mode: the content goes over SFTP
// into a new /tmp/.thb-<uuid> of mode 0600, which root then copies into the target and removes
// (root_write_script: no link that another user could have put on the way is followed). When the copy
// does not run (sudo refused, time-out) the temporary file is removed over SFTP. A failed copy throws
// AppError Ssh: "<direct_failure>; sudo write failed: <stderr>", or the standard error alone when
// there is no direct failure to report.
void upload_through_root(const std::shared_ptr<SshSession>& session, const std::string& target,
                         const ReadAt& content, std::chrono::milliseconds limit,
                         const std::string& direct_failure = {});

// Keeps the old content of a remote file in the backup store ("remote:<serverId>").
void backup_remote_file(AppState& st, const std::string& server_id, const std::string& remote_path,
                        std::string_view bytes);

// grep under `root` on the server (as root where the server works through sudo): at most 50 matching
// lines per file and `limit` (1..5000) in all, in the server's order. Throws AppError.
std::vector<projects::SearchHit> search_remote(const std::shared_ptr<SshSession>& session, const std::string& root,
                                               const std::string& pattern, uint32_t limit, bool regex,
                                               bool case_sensitive);

// Splits grep's "-n" output into hits; lines without a line number are skipped.
std::vector<projects::SearchHit> parse_grep_lines(std::string_view output);

// The path a delete works on: "//" collapsed, "." dropped, ".." resolved. A relative path holding ".."
// gives nothing.
std::optional<std::string> normalize_remote_path(std::string_view path);
// Whether a (normalised) path may be deleted: not empty and at least two "/" once trailing ones go.
bool deletable_remote_path(std::string_view path);

}  // namespace th::servers
