// The command client: one method per command the pages share, each building the argument object
// from its positional arguments and returning the invoke's promise unchanged. Commands that a
// single page invokes by name go through `call` with their typed name.
import { invoke, listen, type BridgeEvent, type UnlistenFn } from '../bridge';
import type * as T from './types';

export * from './types';
export { describeError, errorMessage } from './errors';
export { toast } from './toast';
export { connectWithTrust, hostKeyFingerprint, type ConfirmFn } from './connect';

type Args = Record<string, unknown>;

// Keys whose value is undefined are left out of the object; the back end treats a missing
// optional key as absent.
function clean(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

function send<R>(name: string, args: Args = {}): Promise<R> {
  return invoke<R>(name, clean(args));
}

const orNull = <V>(v: V | null | undefined): V | null => (v === undefined ? null : v);
const textOrNull = (v: string | null | undefined): string | null =>
  v === undefined || v === null || v === '' ? null : v;

// Every command with its arguments and result.
export interface Commands {
  // application core
  activity_list: { args: { limit: number; category: string | null }; result: T.ActivityEntry[] };
  activity_clear: { args: Record<string, never>; result: null };
  settings_all: { args: Record<string, never>; result: T.Settings };
  setting_set: { args: { key: string; value: string }; result: null };
  app_info: { args: Record<string, never>; result: T.AppInfo };
  dashboard: { args: Record<string, never>; result: T.Dashboard };
  cli_take_pending: { args: Record<string, never>; result: string | null };
  shell_integration_status: { args: Record<string, never>; result: boolean };
  shell_integration_set: { args: { enabled: boolean; label: string }; result: null };
  tray_refresh: { args: Record<string, never>; result: null };
  tray_action: { args: { id: string }; result: null };
  tray_summary: { args: Record<string, never>; result: T.TraySummary };
  app_quit: { args: Record<string, never>; result: null };
  // local projects
  projects_list: { args: Record<string, never>; result: T.Project[] };
  project_get: { args: { id: string }; result: T.ProjectDetails };
  projects_discover: { args: { folders: string[]; depth: number }; result: T.DiscoveredProject[] };
  projects_add: { args: { items: T.DiscoveredProject[] }; result: T.Project[] };
  project_add_folder: { args: { path: string }; result: T.Project };
  project_update: { args: { project: T.Project }; result: T.Project | null };
  projects_remove: { args: { ids: string[] }; result: null };
  projects_scan: { args: { ids: string[] }; result: number };
  project_open: { args: { id: string; with: T.OpenWith; rel?: string }; result: null };
  project_pin: {
    args: { projectId: string; serverId: string | null; remotePath: string };
    result: null;
  };
  fs_list: { args: { projectId: string; path: string }; result: T.FileEntry[] };
  fs_read: { args: { projectId: string; path: string }; result: string };
  fs_write: { args: { projectId: string; path: string; content: string }; result: null };
  fs_create: { args: { projectId: string; path: string; isDir: boolean }; result: null };
  fs_rename: { args: { projectId: string; from: string; to: string }; result: null };
  fs_delete: { args: { projectId: string; path: string }; result: null };
  fs_search: {
    args: { projectId: string; query: string; regex: boolean; caseSensitive: boolean };
    result: T.SearchHit[];
  };
  fs_all_files: { args: { projectId: string }; result: string[] };
  backups_list: { args: { origin: string; path: string }; result: T.BackupEntry[] };
  backup_read: { args: { id: string }; result: string };
  git_status: { args: { projectId: string }; result: T.GitStatus };
  git_log: { args: { projectId: string; limit: number }; result: T.GitCommit[] };
  git_branches: { args: { projectId: string }; result: T.GitBranch[] };
  git_diff: { args: { projectId: string; path: string; staged: boolean }; result: string };
  git_commit: { args: { projectId: string; message: string; paths: string[] }; result: string };
  git_op: { args: { projectId: string; op: T.GitOp; arg?: string }; result: string };
  // servers
  servers_list: { args: Record<string, never>; result: T.Server[] };
  server_save: { args: { input: T.ServerInput }; result: T.Server };
  server_delete: { args: { id: string }; result: null };
  server_connect: { args: { id: string }; result: T.ServerProbe };
  server_trust: { args: { id: string; fingerprint: string }; result: null };
  server_disconnect: { args: { id: string }; result: null };
  servers_connected: { args: Record<string, never>; result: string[] };
  server_exec: { args: { id: string; command: string; asRoot: boolean }; result: T.CmdOutput };
  remote_list: { args: { id: string; path: string }; result: T.FileEntry[] };
  remote_read: { args: { id: string; path: string }; result: string };
  remote_write: {
    args: { id: string; path: string; content: string; syncLocal: T.LocalLink | null };
    result: null;
  };
  remote_fs_op: { args: { id: string; op: T.RemoteFsOp; path: string; to?: string }; result: null };
  remote_search: {
    args: { id: string; root: string; query: string; regex: boolean; caseSensitive: boolean };
    result: T.SearchHit[];
  };
  sync_compare: {
    args: { serverId: string; remotePath: string; projectId: string; path: string };
    result: T.SyncCompare;
  };
  sync_transfer: {
    args: {
      serverId: string;
      remotePath: string;
      projectId: string;
      path: string;
      direction: 'download' | 'upload';
    };
    result: null;
  };
  remote_services: { args: { id: string }; result: T.RemoteServices };
  service_action: {
    args: { id: string; kind: T.ServiceKind | string; action: string; target: string };
    result: T.CmdOutput;
  };
  managed_list: { args: { serverId: string }; result: T.ManagedService[] };
  managed_save: { args: { service: T.ManagedService }; result: null };
  managed_delete: { args: { id: string }; result: null };
  managed_action: { args: { id: string; action: string }; result: T.CmdOutput };
  remote_logs: { args: { id: string; query: T.LogQuery }; result: string };
  remote_log_files: { args: { id: string; appPath: string }; result: string[] };
  remote_docker_images: { args: { id: string }; result: T.DockerImage[] };
  terminal_open: { args: { serverId: string; cols: number; rows: number }; result: string };
  terminal_write: { args: { termId: string; data: string }; result: null };
  terminal_resize: { args: { termId: string; cols: number; rows: number }; result: null };
  terminal_close: { args: { termId: string }; result: null };
  // linking and deployment
  project_detect_remote: { args: { projectId: string }; result: T.RemoteMatch };
  project_services: { args: { projectId: string }; result: T.ProjectServices };
  server_detect_projects: { args: { id: string }; result: T.RemoteMatch[] };
  deploy_plan: { args: { projectId: string }; result: T.DeployPlan };
  deploy_run: { args: { projectId: string }; result: string };
  deploys_list: { args: { projectId: string | null }; result: T.DeployRecord[] };
  // AI extensions
  ext_overview: { args: Record<string, never>; result: T.ExtOverview };
  ext_rule_save: { args: { rule: T.AiRule }; result: unknown };
  ext_rule_delete: { args: { id: string }; result: null };
  ext_set_state: { args: { kind: T.ExtKind; id: string; value: T.ExtState }; result: null };
  ext_install: { args: { kind: T.ExtKind; source: string }; result: string[] };
  ext_remove: { args: { kind: T.ExtKind; id: string }; result: null };
  ext_open: { args: { kind: 'root' | T.ExtKind; id: string | null }; result: null };
  ext_skill_create: { args: { name: string; description: string; body: string }; result: unknown };
  ext_skill_read: { args: { id: string }; result: string };
  ext_skill_write: { args: { id: string; content: string }; result: null };
  ext_plugin_test: { args: { id: string }; result: T.PluginTestResult };
  ext_preview: { args: { projectId: string | null }; result: T.ExtPreview };
  ext_claude_scan: { args: Record<string, never>; result: T.ClaudeScan };
  ext_claude_import: { args: { keys: string[]; verify: boolean }; result: T.InstallReport[] };
  market_list: { args: { refresh: boolean }; result: T.MarketList };
  market_add: { args: { source: string }; result: T.MarketRef };
  market_remove: { args: { name: string }; result: null };
  market_install: { args: { marketplace: string; name: string }; result: T.InstallReport[] };
  ext_tracked: { args: Record<string, never>; result: T.TrackedItem[] };
  ext_check_update: { args: { kind: T.ExtKind | string; id: string }; result: T.UpdateCheckResult };
  ext_root_set: { args: { path: string; moveFiles: boolean }; result: T.ExtRootResult };
  ext_update: { args: { kind: T.ExtKind | string; id: string }; result: T.InstallReport[] };
  rules_restore_defaults: { args: { reset: boolean }; result: number };
  project_ai_rules: { args: { projectId: string }; result: T.ProjectAiRules };
  project_policy_files_set: { args: { projectId: string; enabled: boolean }; result: null };
  // AI assistant
  ai_providers_list: { args: Record<string, never>; result: T.AiProvider[] };
  ai_provider_save: { args: { input: T.AiProviderInput }; result: string };
  ai_provider_delete: { args: { id: string }; result: null };
  ai_provider_test: { args: { id: string }; result: string };
  ai_models: { args: { id: string }; result: string[] };
  chat_sessions: { args: Record<string, never>; result: T.ChatSession[] };
  chat_session_save: { args: { session: T.ChatSession }; result: T.ChatSession };
  chat_session_delete: { args: { id: string }; result: null };
  chat_messages: { args: { sessionId: string }; result: T.ChatMessage[] };
  chat_send: {
    args: { sessionId: string; text: string; opts: T.ChatOpts | null };
    result: null;
  };
  chat_cancel: { args: { sessionId: string }; result: null };
  ai_approve: { args: { requestId: string; approved: boolean }; result: null };
  ai_review: {
    args: { projectId: string; action: 'command' | 'deploy'; detail: string };
    result: T.SafetyReview;
  };
  ai_cli_status: { args: { kind: T.CliKind; path: string | null }; result: T.CliStatus };
  ai_cli_login: {
    args: { kind: T.CliKind; path: string | null; configDir: string | null };
    result: null;
  };
  // local tooling
  tools_detect: { args: Record<string, never>; result: T.ToolInfo[] };
  job_run: {
    args: { command: string; projectId: string | null; label?: string; subdir?: string };
    result: string;
  };
  job_cancel: { args: { jobId: string }; result: boolean };
  docker_local: { args: { kind: T.DockerListKind }; result: T.DockerEntry[] };
  docker_local_action: { args: { action: T.DockerAction; target: string }; result: string };
  resolver_scan: { args: Record<string, never>; result: T.EnvCheck[] };
  resolver_fix: { args: { id: string }; result: string };
  resolver_free_port: { args: { port: number }; result: string };
  // self-update
  app_update_check: { args: Record<string, never>; result: T.UpdateInfo };
  app_update_url: { args: Record<string, never>; result: string };
  app_update_download: { args: Record<string, never>; result: null };
  app_update_cancel: { args: Record<string, never>; result: null };
  app_update_install: { args: Record<string, never>; result: null };
  app_update_restart: { args: Record<string, never>; result: null };
}

export type CommandName = keyof Commands;

// Typed invoke by name, for the commands a page calls directly.
export function call<K extends CommandName>(
  name: K,
  ...args: Record<string, never> extends Commands[K]['args']
    ? [args?: Commands[K]['args']]
    : [args: Commands[K]['args']]
): Promise<Commands[K]['result']> {
  return send(name, (args[0] ?? {}) as Args);
}

type R<K extends CommandName> = Promise<Commands[K]['result']>;

export const api = {
  // application core
  activityList: (limit: number, category?: string | null): R<'activity_list'> =>
    send('activity_list', { limit, category: orNull(category) }),
  activityClear: (): R<'activity_clear'> => send('activity_clear'),
  settingsAll: (): R<'settings_all'> => send('settings_all'),
  settingSet: (key: string, value: string): R<'setting_set'> => send('setting_set', { key, value }),
  appInfo: (): R<'app_info'> => send('app_info'),
  dashboard: (): R<'dashboard'> => send('dashboard'),

  // local projects
  projectsList: (): R<'projects_list'> => send('projects_list'),
  projectGet: (id: string): R<'project_get'> => send('project_get', { id }),
  projectsDiscover: (folders: string[], depth: number): R<'projects_discover'> =>
    send('projects_discover', { folders, depth }),
  projectsAdd: (items: T.DiscoveredProject[]): R<'projects_add'> => send('projects_add', { items }),
  projectAddFolder: (path: string): R<'project_add_folder'> => send('project_add_folder', { path }),
  projectUpdate: (project: T.Project): R<'project_update'> => send('project_update', { project }),
  projectsRemove: (ids: string[]): R<'projects_remove'> => send('projects_remove', { ids }),
  projectsScan: (ids: string[]): R<'projects_scan'> => send('projects_scan', { ids }),
  projectOpen: (id: string, withApp: T.OpenWith): R<'project_open'> =>
    send('project_open', { id, with: withApp }),
  projectPin: (projectId: string, serverId: string | null, remotePath: string): R<'project_pin'> =>
    send('project_pin', { projectId, serverId: orNull(serverId), remotePath }),
  fsList: (projectId: string, path: string): R<'fs_list'> => send('fs_list', { projectId, path }),
  fsRead: (projectId: string, path: string): R<'fs_read'> => send('fs_read', { projectId, path }),
  fsWrite: (projectId: string, path: string, content: string): R<'fs_write'> =>
    send('fs_write', { projectId, path, content }),
  fsCreate: (projectId: string, path: string, isDir: boolean): R<'fs_create'> =>
    send('fs_create', { projectId, path, isDir }),
  fsRename: (projectId: string, from: string, to: string): R<'fs_rename'> =>
    send('fs_rename', { projectId, from, to }),
  fsDelete: (projectId: string, path: string): R<'fs_delete'> =>
    send('fs_delete', { projectId, path }),
  fsSearch: (
    projectId: string,
    query: string,
    regex: boolean,
    caseSensitive: boolean,
  ): R<'fs_search'> => send('fs_search', { projectId, query, regex, caseSensitive }),
  fsAllFiles: (projectId: string): R<'fs_all_files'> => send('fs_all_files', { projectId }),
  backupsList: (origin: string, path: string): R<'backups_list'> =>
    send('backups_list', { origin, path }),
  backupRead: (id: string): R<'backup_read'> => send('backup_read', { id }),
  gitStatus: (projectId: string): R<'git_status'> => send('git_status', { projectId }),
  gitLog: (projectId: string, limit = 50): R<'git_log'> => send('git_log', { projectId, limit }),
  gitBranches: (projectId: string): R<'git_branches'> => send('git_branches', { projectId }),
  gitDiff: (projectId: string, path: string, staged = false): R<'git_diff'> =>
    send('git_diff', { projectId, path, staged }),
  gitCommit: (projectId: string, message: string, paths: string[] = []): R<'git_commit'> =>
    send('git_commit', { projectId, message, paths }),
  gitOp: (projectId: string, op: T.GitOp, arg?: string): R<'git_op'> =>
    send('git_op', { projectId, op, arg }),

  // servers
  serversList: (): R<'servers_list'> => send('servers_list'),
  serverSave: (input: T.ServerInput): R<'server_save'> => send('server_save', { input }),
  serverDelete: (id: string): R<'server_delete'> => send('server_delete', { id }),
  serverConnect: (id: string): R<'server_connect'> => send('server_connect', { id }),
  serverTrust: (id: string, fingerprint: string): R<'server_trust'> =>
    send('server_trust', { id, fingerprint }),
  serverDisconnect: (id: string): R<'server_disconnect'> => send('server_disconnect', { id }),
  serversConnected: (): R<'servers_connected'> => send('servers_connected'),
  serverExec: (id: string, command: string, asRoot: boolean): R<'server_exec'> =>
    send('server_exec', { id, command, asRoot }),
  remoteList: (id: string, path: string): R<'remote_list'> => send('remote_list', { id, path }),
  remoteRead: (id: string, path: string): R<'remote_read'> => send('remote_read', { id, path }),
  remoteWrite: (
    id: string,
    path: string,
    content: string,
    syncLocal?: T.LocalLink | null,
  ): R<'remote_write'> =>
    send('remote_write', { id, path, content, syncLocal: orNull(syncLocal) }),
  remoteFsOp: (id: string, op: T.RemoteFsOp, path: string, to?: string): R<'remote_fs_op'> =>
    send('remote_fs_op', { id, op, path, to }),
  remoteSearch: (
    id: string,
    root: string,
    query: string,
    regex: boolean,
    caseSensitive: boolean,
  ): R<'remote_search'> => send('remote_search', { id, root, query, regex, caseSensitive }),
  syncCompare: (
    serverId: string,
    remotePath: string,
    projectId: string,
    path: string,
  ): R<'sync_compare'> => send('sync_compare', { serverId, remotePath, projectId, path }),
  syncTransfer: (
    serverId: string,
    remotePath: string,
    projectId: string,
    path: string,
    direction: 'download' | 'upload',
  ): R<'sync_transfer'> =>
    send('sync_transfer', { serverId, remotePath, projectId, path, direction }),
  remoteServices: (id: string): R<'remote_services'> => send('remote_services', { id }),
  serviceAction: (id: string, kind: string, action: string, target: string): R<'service_action'> =>
    send('service_action', { id, kind, action, target }),
  managedList: (serverId: string): R<'managed_list'> => send('managed_list', { serverId }),
  managedSave: (service: T.ManagedService): R<'managed_save'> =>
    send('managed_save', { service }),
  managedDelete: (id: string): R<'managed_delete'> => send('managed_delete', { id }),
  managedAction: (id: string, action: string): R<'managed_action'> =>
    send('managed_action', { id, action }),
  remoteLogs: (id: string, query: T.LogQuery): R<'remote_logs'> =>
    send('remote_logs', { id, query }),
  remoteLogFiles: (id: string, appPath: string): R<'remote_log_files'> =>
    send('remote_log_files', { id, appPath }),
  remoteDockerImages: (id: string): R<'remote_docker_images'> =>
    send('remote_docker_images', { id }),
  terminalOpen: (serverId: string, cols: number, rows: number): R<'terminal_open'> =>
    send('terminal_open', { serverId, cols, rows }),
  terminalWrite: (termId: string, data: string): R<'terminal_write'> =>
    send('terminal_write', { termId, data }),
  terminalResize: (termId: string, cols: number, rows: number): R<'terminal_resize'> =>
    send('terminal_resize', { termId, cols, rows }),
  terminalClose: (termId: string): R<'terminal_close'> => send('terminal_close', { termId }),

  // linking and deployment
  projectDetectRemote: (projectId: string): R<'project_detect_remote'> =>
    send('project_detect_remote', { projectId }),
  projectServices: (projectId: string): R<'project_services'> =>
    send('project_services', { projectId }),
  serverDetectProjects: (id: string): R<'server_detect_projects'> =>
    send('server_detect_projects', { id }),
  deployPlan: (projectId: string): R<'deploy_plan'> => send('deploy_plan', { projectId }),
  deployRun: (projectId: string): R<'deploy_run'> => send('deploy_run', { projectId }),
  deploysList: (projectId?: string | null): R<'deploys_list'> =>
    send('deploys_list', { projectId: orNull(projectId) }),

  // AI extensions
  extOverview: (): R<'ext_overview'> => send('ext_overview'),
  extRuleSave: (rule: T.AiRule): R<'ext_rule_save'> => send('ext_rule_save', { rule }),
  extRuleDelete: (id: string): R<'ext_rule_delete'> => send('ext_rule_delete', { id }),
  extSetState: (kind: T.ExtKind, id: string, value: T.ExtState): R<'ext_set_state'> =>
    send('ext_set_state', { kind, id, value }),
  extInstall: (kind: T.ExtKind, source: string): R<'ext_install'> =>
    send('ext_install', { kind, source }),
  extRemove: (kind: T.ExtKind, id: string): R<'ext_remove'> => send('ext_remove', { kind, id }),
  extOpen: (kind: 'root' | T.ExtKind, id?: string | null): R<'ext_open'> =>
    send('ext_open', { kind, id: orNull(id) }),
  extSkillCreate: (name: string, description: string, body: string): R<'ext_skill_create'> =>
    send('ext_skill_create', { name, description, body }),
  extSkillRead: (id: string): R<'ext_skill_read'> => send('ext_skill_read', { id }),
  extSkillWrite: (id: string, content: string): R<'ext_skill_write'> =>
    send('ext_skill_write', { id, content }),
  extPluginTest: (id: string): R<'ext_plugin_test'> => send('ext_plugin_test', { id }),
  extPreview: (projectId?: string | null): R<'ext_preview'> =>
    send('ext_preview', { projectId: orNull(projectId) }),
  extClaudeScan: (): R<'ext_claude_scan'> => send('ext_claude_scan'),
  extClaudeImport: (keys: string[], verify: boolean): R<'ext_claude_import'> =>
    send('ext_claude_import', { keys, verify }),
  marketList: (refresh: boolean): R<'market_list'> => send('market_list', { refresh }),
  marketAdd: (source: string): R<'market_add'> => send('market_add', { source }),
  marketRemove: (name: string): R<'market_remove'> => send('market_remove', { name }),
  marketInstall: (marketplace: string, name: string): R<'market_install'> =>
    send('market_install', { marketplace, name }),
  extTracked: (): R<'ext_tracked'> => send('ext_tracked'),
  extCheckUpdate: (kind: T.ExtKind | string, id: string): R<'ext_check_update'> =>
    send('ext_check_update', { kind, id }),
  extRootSet: (path: string, moveFiles: boolean): R<'ext_root_set'> =>
    send('ext_root_set', { path, moveFiles }),
  extUpdate: (kind: T.ExtKind | string, id: string): R<'ext_update'> =>
    send('ext_update', { kind, id }),
  rulesRestoreDefaults: (reset: boolean): R<'rules_restore_defaults'> =>
    send('rules_restore_defaults', { reset }),
  projectAiRules: (projectId: string): R<'project_ai_rules'> =>
    send('project_ai_rules', { projectId }),
  projectPolicyFilesSet: (projectId: string, enabled: boolean): R<'project_policy_files_set'> =>
    send('project_policy_files_set', { projectId, enabled }),

  // AI assistant
  aiProviders: (): R<'ai_providers_list'> => send('ai_providers_list'),
  aiProviderSave: (input: T.AiProviderInput): R<'ai_provider_save'> =>
    send('ai_provider_save', { input }),
  aiProviderDelete: (id: string): R<'ai_provider_delete'> => send('ai_provider_delete', { id }),
  aiProviderTest: (id: string): R<'ai_provider_test'> => send('ai_provider_test', { id }),
  aiModels: (id: string): R<'ai_models'> => send('ai_models', { id }),
  chatSessions: (): R<'chat_sessions'> => send('chat_sessions'),
  chatSessionSave: (session: T.ChatSession): R<'chat_session_save'> =>
    send('chat_session_save', { session }),
  chatSessionDelete: (id: string): R<'chat_session_delete'> => send('chat_session_delete', { id }),
  chatMessages: (sessionId: string): R<'chat_messages'> => send('chat_messages', { sessionId }),
  chatSend: (sessionId: string, text: string, opts?: T.ChatOpts | null): R<'chat_send'> =>
    send('chat_send', { sessionId, text, opts: orNull(opts) }),
  chatCancel: (sessionId: string): R<'chat_cancel'> => send('chat_cancel', { sessionId }),
  aiApprove: (requestId: string, approved: boolean): R<'ai_approve'> =>
    send('ai_approve', { requestId, approved }),
  aiReview: (projectId: string, action: 'command' | 'deploy', detail: string): R<'ai_review'> =>
    send('ai_review', { projectId, action, detail }),
  aiCliStatus: (kind: T.CliKind, path?: string | null): R<'ai_cli_status'> =>
    send('ai_cli_status', { kind, path: textOrNull(path) }),
  aiCliLogin: (kind: T.CliKind, path?: string | null, configDir?: string | null): R<'ai_cli_login'> =>
    send('ai_cli_login', { kind, path: textOrNull(path), configDir: textOrNull(configDir) }),

  // local tooling
  toolsDetect: (): R<'tools_detect'> => send('tools_detect'),
  jobRun: (command: string, projectId?: string | null, label?: string): R<'job_run'> =>
    send('job_run', { command, projectId: orNull(projectId), label }),
  jobCancel: (jobId: string): R<'job_cancel'> => send('job_cancel', { jobId }),
  dockerLocal: (kind: T.DockerListKind): R<'docker_local'> => send('docker_local', { kind }),
  dockerLocalAction: (action: T.DockerAction, target: string): R<'docker_local_action'> =>
    send('docker_local_action', { action, target }),
};

export type Api = typeof api;

// The events the back end raises, with their payloads.
export interface Events {
  activity: T.ActivityEntry;
  'scan-progress': T.ScanProgress;
  'terminal-data': T.TerminalData;
  'terminal-exit': T.TerminalExit;
  'ai-event': T.AiEvent;
  'deploy-progress': T.DeployProgress;
  'job-output': T.JobOutput;
  'job-exit': T.JobExit;
  'app-update-progress': T.UpdateProgress;
  // a page id
  'tray-navigate': string;
  'tray-add-folder': null;
  // a project id
  'tray-open-project': string;
  // raised for the tray popup only
  'tray-menu-show': null;
  // a folder path
  'cli-add-folder': string;
}

export type EventName = keyof Events;

// Typed listen: resolves with the function that removes the handler.
export function onEvent<K extends EventName>(
  name: K,
  handler: (e: BridgeEvent<Events[K]>) => void,
): Promise<UnlistenFn> {
  return listen<Events[K]>(name, handler);
}
