// The client of local projects.
import { type NoArgs, command, orNull, sender } from './client';

export type Platform = 'desktop' | 'mobile' | 'web' | 'backend' | 'library' | 'unknown';

export interface DeployConfig {
  serverId: string;
  remotePath: string;
  localSubdir: string;
  excludes: string[];
  preLocal: string[];
  postRemote: string[];
  deleteExtra: boolean;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  stacks: string[];
  platform: Platform | string;
  tags: string[];
  favorite: boolean;
  color: string;
  notes: string;
  deploy: DeployConfig | null;
  serverId: string | null;
  remotePath: string;
  remoteExtra: string[];
  createdAt: string;
  updatedAt: string;
  lastScanAt: string | null;
  // "public", "private", "tools", or "" for none
  category: string;
}

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modified: number;
  permissions: string | null;
}

export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

export interface ScanWarning {
  code: string;
  count: number;
}

export interface ScanResult {
  totals: { files: number; lines: number; bytes: number };
  todo: number;
  fixme: number;
  warnings: ScanWarning[];
  secrets: { kind: string; file: string }[];
  durationMs: number;
  scannedAt: string;
  languages: { name: string; lines: number }[];
  git: {
    isRepo: boolean;
    branch: string | null;
    commits: number;
    dirty: number;
    lastCommit: { message: string; author: string; date: string } | null;
    remote: string | null;
  } | null;
  manifests: {
    npm?: { dependencies?: Record<string, string>; scripts?: Record<string, string> } | null;
    cargo?: { dependencies?: Record<string, unknown> } | null;
    pubspec?: { dependencies?: Record<string, unknown> } | null;
    composer?: { require?: Record<string, string>; scripts?: Record<string, unknown> } | null;
    pip?: { dependencies?: string[] } | null;
    go?: { require?: string[] } | null;
  };
  infra: string[];
  envFiles: string[];
  largestFiles: { path: string; bytes: number }[];
  readme: string | null;
}

export interface ProjectTask {
  group: string;
  label: string;
  command: string;
}

export interface ProjectDetails {
  project: Project;
  scan: ScanResult | null;
  tasks: ProjectTask[];
  exists: boolean;
}

export interface DiscoveredProject {
  name: string;
  path: string;
  stacks: string[];
  platform: string;
  markers: string[];
  alreadyAdded: boolean;
}

export interface ScanProgress {
  projectId: string;
  index: number;
  total: number;
  done: boolean;
  error: string | null;
}

export interface BackupEntry {
  id: string;
  ts: string;
  size: number;
}

export interface GitFileStatus {
  path: string;
  index: string;
  worktree: string;
}

export interface GitStatus {
  isRepo: boolean;
  branch: string;
  ahead: number;
  behind: number;
  hasRemote: boolean;
  files: GitFileStatus[];
}

export interface GitCommit {
  hash: string;
  short: string;
  author: string;
  date: string;
  message: string;
}

export interface GitBranch {
  name: string;
  current: boolean;
  remote?: boolean;
}

export type GitOp =
  | 'init'
  | 'pull'
  | 'push'
  | 'fetch'
  | 'stash'
  | 'stash-pop'
  | 'discard'
  | 'checkout'
  | 'new-branch';

export type OpenWith = 'explorer' | 'code' | 'terminal';

export const projectsCommands = {
  projects_list: command<NoArgs, Project[]>(),
  project_get: command<{ id: string }, ProjectDetails>(),
  projects_discover: command<{ folders: string[]; depth: number }, DiscoveredProject[]>(),
  projects_add: command<{ items: DiscoveredProject[] }, Project[]>(),
  project_add_folder: command<{ path: string }, Project>(),
  project_update: command<{ project: Project }, Project | null>(),
  projects_remove: command<{ ids: string[] }, null>(),
  projects_scan: command<{ ids: string[] }, number>(),
  project_open: command<{ id: string; with: OpenWith; rel?: string }, null>(),
  project_pin: command<{ projectId: string; serverId: string | null; remotePath: string }, null>(),
  fs_list: command<{ projectId: string; path: string }, FileEntry[]>(),
  fs_read: command<{ projectId: string; path: string }, string>(),
  fs_write: command<{ projectId: string; path: string; content: string }, null>(),
  fs_create: command<{ projectId: string; path: string; isDir: boolean }, null>(),
  fs_rename: command<{ projectId: string; from: string; to: string }, null>(),
  fs_delete: command<{ projectId: string; path: string }, null>(),
  fs_search: command<{ projectId: string; query: string; regex: boolean; caseSensitive: boolean }, SearchHit[]>(),
  fs_all_files: command<{ projectId: string }, string[]>(),
  backups_list: command<{ origin: string; path: string }, BackupEntry[]>(),
  backup_read: command<{ id: string }, string>(),
  git_status: command<{ projectId: string }, GitStatus>(),
  git_log: command<{ projectId: string; limit: number }, GitCommit[]>(),
  git_branches: command<{ projectId: string }, GitBranch[]>(),
  git_diff: command<{ projectId: string; path: string; staged: boolean }, string>(),
  git_commit: command<{ projectId: string; message: string; paths: string[] }, string>(),
  git_op: command<{ projectId: string; op: GitOp; arg?: string }, string>(),
};

const send = sender(projectsCommands);

export const projectsApi = {
  projectsList: () => send('projects_list'),
  projectGet: (id: string) => send('project_get', { id }),
  projectsDiscover: (folders: string[], depth: number) =>
    send('projects_discover', { folders, depth }),
  projectsAdd: (items: DiscoveredProject[]) => send('projects_add', { items }),
  projectAddFolder: (path: string) => send('project_add_folder', { path }),
  projectUpdate: (project: Project) => send('project_update', { project }),
  projectsRemove: (ids: string[]) => send('projects_remove', { ids }),
  projectsScan: (ids: string[]) => send('projects_scan', { ids }),
  projectOpen: (id: string, withApp: OpenWith) =>
    send('project_open', { id, with: withApp }),
  projectPin: (projectId: string, serverId: string | null, remotePath: string) =>
    send('project_pin', { projectId, serverId: orNull(serverId), remotePath }),
  fsList: (projectId: string, path: string) => send('fs_list', { projectId, path }),
  fsRead: (projectId: string, path: string) => send('fs_read', { projectId, path }),
  fsWrite: (projectId: string, path: string, content: string) =>
    send('fs_write', { projectId, path, content }),
  fsCreate: (projectId: string, path: string, isDir: boolean) =>
    send('fs_create', { projectId, path, isDir }),
  fsRename: (projectId: string, from: string, to: string) =>
    send('fs_rename', { projectId, from, to }),
  fsDelete: (projectId: string, path: string) =>
    send('fs_delete', { projectId, path }),
  fsSearch: (
    projectId: string,
    query: string,
    regex: boolean,
    caseSensitive: boolean,
  ) => send('fs_search', { projectId, query, regex, caseSensitive }),
  fsAllFiles: (projectId: string) => send('fs_all_files', { projectId }),
  backupsList: (origin: string, path: string) =>
    send('backups_list', { origin, path }),
  backupRead: (id: string) => send('backup_read', { id }),
  gitStatus: (projectId: string) => send('git_status', { projectId }),
  gitLog: (projectId: string, limit = 50) => send('git_log', { projectId, limit }),
  gitBranches: (projectId: string) => send('git_branches', { projectId }),
  gitDiff: (projectId: string, path: string, staged = false) =>
    send('git_diff', { projectId, path, staged }),
  gitCommit: (projectId: string, message: string, paths: string[] = []) =>
    send('git_commit', { projectId, message, paths }),
  gitOp: (projectId: string, op: GitOp, arg?: string) =>
    send('git_op', { projectId, op, arg }),
};

export interface ProjectsEvents {
  'scan-progress': ScanProgress;
}
