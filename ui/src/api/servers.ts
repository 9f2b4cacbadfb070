// The client of servers over SSH.
import { type NoArgs, command, orNull, sender } from './client';
import type { FileEntry, SearchHit } from './projects';

export type AuthType = 'password' | 'key';

export interface Server {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  authType: AuthType | string;
  keyPath: string | null;
  useSudo: boolean;
  hostFingerprint: string | null;
  kind: string;
  tags: string[];
  color: string | null;
  notes: string;
  defaultPath: string;
  createdAt: string;
  hasPassword: boolean;
  hasPassphrase: boolean;
  hasSudoPassword: boolean;
}

// What a save sends: the record's own fields, an id only when it exists, and the secrets typed.
export type ServerInput = Omit<
  Server,
  'id' | 'hostFingerprint' | 'createdAt' | 'hasPassword' | 'hasPassphrase' | 'hasSudoPassword'
> & {
  id?: string | null;
  // null keeps the stored secret, "" deletes it, any other text replaces it
  password: string | null;
  passphrase: string | null;
  sudoPassword: string | null;
};

// Answer of server_connect: the probe's facts as texts. A fact the server did not report is
// absent (no CPU reading without two samples of /proc/stat, no memory or disk lines without free
// or df); `sudo` says whether administrative commands go through sudo.
export interface ServerProbe {
  host: string;
  os: string;
  kernel: string;
  arch: string;
  uptime: string;
  load: string;
  cpus: string;
  cpu?: string;
  mem_total?: string;
  mem_used?: string;
  swap_total?: string;
  swap_used?: string;
  disk_total?: string;
  disk_used?: string;
  whoami: string;
  tools: string[];
  sudo: boolean;
}

export interface CmdOutput {
  stdout: string;
  stderr: string;
  code: number | null;
}

export interface LocalLink {
  projectId: string;
  path: string;
}

export type RemoteFsOp = 'mkdir' | 'touch' | 'rename' | 'delete';

export interface SyncCompare {
  local: string | null;
  remote: string | null;
  identical: boolean;
}

export interface SystemdUnit {
  name: string;
  description: string;
  active: string;
  sub: string;
  enabled: string;
}

export interface RemoteContainer {
  ID?: string;
  Names?: string;
  Image?: string;
  State?: string;
  Status?: string;
  Ports?: string;
  [k: string]: unknown;
}

export interface Pm2Process {
  name: string;
  status: string;
  cpu: number;
  memory: number;
  restarts: number;
  [k: string]: unknown;
}

export interface RemoteServices {
  systemd: SystemdUnit[];
  docker: RemoteContainer[];
  pm2: Pm2Process[];
  dockerError?: string | null;
}

export type ServiceKind = 'systemd' | 'docker' | 'pm2';

export interface ManagedService {
  id: string;
  serverId: string;
  projectId: string | null;
  name: string;
  kind: string;
  target: string;
  startCmd: string;
  stopCmd: string;
  restartCmd: string;
  statusCmd: string;
  logsCmd: string;
  logFile: string;
}

export type LogSource = 'journal' | 'docker' | 'pm2' | 'file';

export interface LogQuery {
  source: LogSource;
  target: string;
  lines: number;
  filter: string;
  since: string;
}

export interface DockerImage {
  Repository?: string;
  Tag?: string;
  ID?: string;
  Size?: string;
  CreatedSince?: string;
  [k: string]: unknown;
}

export interface TerminalData {
  termId: string;
  data: string; // base64 of the bytes
}
export interface TerminalExit {
  termId: string;
}

export const serversCommands = {
  servers_list: command<NoArgs, Server[]>(),
  server_save: command<{ input: ServerInput }, Server>(),
  server_delete: command<{ id: string }, null>(),
  server_connect: command<{ id: string }, ServerProbe>(),
  server_trust: command<{ id: string; fingerprint: string }, null>(),
  server_disconnect: command<{ id: string }, null>(),
  servers_connected: command<NoArgs, string[]>(),
  server_exec: command<{ id: string; command: string; asRoot: boolean }, CmdOutput>(),
  remote_list: command<{ id: string; path: string }, FileEntry[]>(),
  remote_read: command<{ id: string; path: string }, string>(),
  remote_write: command<{ id: string; path: string; content: string; syncLocal: LocalLink | null }, null>(),
  remote_fs_op: command<{ id: string; op: RemoteFsOp; path: string; to?: string }, null>(),
  remote_search: command<{ id: string; root: string; query: string; regex: boolean; caseSensitive: boolean }, SearchHit[]>(),
  sync_compare: command<{ serverId: string; remotePath: string; projectId: string; path: string }, SyncCompare>(),
  sync_transfer: command<
    { serverId: string; remotePath: string; projectId: string; path: string; direction: 'download' | 'upload' },
    null
  >(),
  remote_services: command<{ id: string }, RemoteServices>(),
  service_action: command<{ id: string; kind: ServiceKind | string; action: string; target: string }, CmdOutput>(),
  managed_list: command<{ serverId: string }, ManagedService[]>(),
  managed_save: command<{ service: ManagedService }, string>(),
  managed_delete: command<{ id: string }, null>(),
  managed_action: command<{ id: string; action: string }, CmdOutput>(),
  remote_logs: command<{ id: string; query: LogQuery }, string>(),
  remote_log_files: command<{ id: string; appPath: string }, string[]>(),
  remote_docker_images: command<{ id: string }, DockerImage[]>(),
  terminal_open: command<{ serverId: string; cols: number; rows: number }, string>(),
  terminal_write: command<{ termId: string; data: string }, null>(),
  terminal_resize: command<{ termId: string; cols: number; rows: number }, null>(),
  terminal_close: command<{ termId: string }, null>(),
};

const send = sender(serversCommands);

export const serversApi = {
  serversList: () => send('servers_list'),
  serverSave: (input: ServerInput) => send('server_save', { input }),
  serverDelete: (id: string) => send('server_delete', { id }),
  serverConnect: (id: string) => send('server_connect', { id }),
  serverTrust: (id: string, fingerprint: string) =>
    send('server_trust', { id, fingerprint }),
  serverDisconnect: (id: string) => send('server_disconnect', { id }),
  serversConnected: () => send('servers_connected'),
  serverExec: (id: string, command: string, asRoot: boolean) =>
    send('server_exec', { id, command, asRoot }),
  remoteList: (id: string, path: string) => send('remote_list', { id, path }),
  remoteRead: (id: string, path: string) => send('remote_read', { id, path }),
  remoteWrite: (
    id: string,
    path: string,
    content: string,
    syncLocal?: LocalLink | null,
  ) =>
    send('remote_write', { id, path, content, syncLocal: orNull(syncLocal) }),
  remoteFsOp: (id: string, op: RemoteFsOp, path: string, to?: string) =>
    send('remote_fs_op', { id, op, path, to }),
  remoteSearch: (
    id: string,
    root: string,
    query: string,
    regex: boolean,
    caseSensitive: boolean,
  ) => send('remote_search', { id, root, query, regex, caseSensitive }),
  syncCompare: (
    serverId: string,
    remotePath: string,
    projectId: string,
    path: string,
  ) => send('sync_compare', { serverId, remotePath, projectId, path }),
  syncTransfer: (
    serverId: string,
    remotePath: string,
    projectId: string,
    path: string,
    direction: 'download' | 'upload',
  ) =>
    send('sync_transfer', { serverId, remotePath, projectId, path, direction }),
  remoteServices: (id: string) => send('remote_services', { id }),
  serviceAction: (id: string, kind: string, action: string, target: string) =>
    send('service_action', { id, kind, action, target }),
  managedList: (serverId: string) => send('managed_list', { serverId }),
  managedSave: (service: ManagedService) =>
    send('managed_save', { service }),
  managedDelete: (id: string) => send('managed_delete', { id }),
  managedAction: (id: string, action: string) =>
    send('managed_action', { id, action }),
  remoteLogs: (id: string, query: LogQuery) =>
    send('remote_logs', { id, query }),
  remoteLogFiles: (id: string, appPath: string) =>
    send('remote_log_files', { id, appPath }),
  remoteDockerImages: (id: string) =>
    send('remote_docker_images', { id }),
  terminalOpen: (serverId: string, cols: number, rows: number) =>
    send('terminal_open', { serverId, cols, rows }),
  terminalWrite: (termId: string, data: string) =>
    send('terminal_write', { termId, data }),
  terminalResize: (termId: string, cols: number, rows: number) =>
    send('terminal_resize', { termId, cols, rows }),
  terminalClose: (termId: string) => send('terminal_close', { termId }),
};

export interface ServersEvents {
  'terminal-data': TerminalData;
  'terminal-exit': TerminalExit;
}
