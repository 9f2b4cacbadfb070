#pragma once
// What the layers above may use of the servers subsystem: the records, the session cache with its
// credential store, remote command execution and the quoting helpers, remote logs and services,
// the managed-services store (`query_services`, `upsert_service`), the SFTP client and the remote
// file operations built on it, and the scripts that reach remote files as root.
#include "core/command_registry.hpp"
#include "servers/commands.hpp"
#include "servers/exec.hpp"
#include "servers/logs.hpp"
#include "servers/managed.hpp"
#include "servers/records.hpp"
#include "servers/remote_services.hpp"
#include "servers/remote_files.hpp"
#include "servers/root_paths.hpp"
#include "servers/session_cache.hpp"
#include "servers/sh_line.hpp"
#include "servers/sftp.hpp"
#include "servers/store.hpp"

namespace th::servers {

// The server commands; they use the runtime's session cache.
void register_commands(CommandRegistry& r, SessionCache& sessions, CommandLimits limits = {});

}  // namespace th::servers
