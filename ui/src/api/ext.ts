// The client of AI extensions.
import { type NoArgs, command, orNull, sender } from './client';

export interface ExtState {
  enabled: boolean;
  scope: 'global' | 'projects' | string;
  projectIds: string[];
  mode?: 'auto' | 'always' | string;
  autoApprove?: boolean;
}

export interface AiRule {
  id: string;
  title: string;
  content: string;
  enabled: boolean;
  scope: 'global' | 'projects' | string;
  projectIds: string[];
  priority: number;
  createdAt: string;
  updatedAt: string;
  builtin: boolean;
}

export interface Provenance {
  origin: string;
  source: string;
  version?: string | null;
  commit?: string | null;
  [k: string]: unknown;
}

export interface SkillInfo {
  id: string;
  name: string;
  description: string;
  files: string[];
  pluginId: string | null;
  pluginName: string | null;
  state: ExtState;
  source: Provenance | null;
}

export interface PluginToolInfo {
  name: string;
  description?: string;
  [k: string]: unknown;
}

export interface PluginInfo {
  id: string;
  name: string;
  version: string;
  description: string;
  author: string;
  tools: PluginToolInfo[];
  mcpServers: string[];
  skills: string[];
  hasInstructions: boolean;
  errors: string[];
  state: ExtState;
  source: Provenance | null;
  unsupported: string[];
}

export interface ExtOverview {
  root: string;
  rules: AiRule[];
  skills: SkillInfo[];
  plugins: PluginInfo[];
}

export type ExtKind = 'skill' | 'plugin';

export interface PluginTestResult {
  tools: { name: string; source: string; description: string }[];
  errors: string[];
}

export interface ExtPreview {
  prompt: string;
  summary: { rules: string[]; skills: string[]; plugins: string[] };
  tools: string[];
}

export interface ClaudeItem {
  kind: ExtKind;
  key: string;
  name: string;
  description: string;
  version: string;
  marketplace: string;
  enabled: boolean;
  installed: boolean;
  unsupported: string[];
}

export interface ClaudeScan {
  found: boolean;
  home: string;
  items: ClaudeItem[];
  marketplaces: unknown[];
}

export interface InstallReport {
  kind: ExtKind | string;
  id: string;
  name: string;
  ok: boolean;
  tools: number;
  skills: number;
  unsupported: string[];
  warnings: string[];
}

export interface MarketRef {
  name: string;
  url: string;
}

export interface MarketPlugin {
  name: string;
  description: string;
  version: string;
  category: string;
  author: string;
  homepage: string;
  keywords: string[];
  marketplace: string;
  installedId: string | null;
  installedVersion: string | null;
  update: boolean;
}

export interface MarketList {
  plugins: MarketPlugin[];
  markets: MarketRef[];
  errors: string[];
}

export interface TrackedItem {
  kind: ExtKind | string;
  id: string;
  origin: string;
  current: string;
  latest: string;
  available: boolean;
  note: string;
}

export type UpdateCheckResult = TrackedItem;

export interface ExtRootResult {
  root: string;
  skipped: string[];
}

export interface PolicyFile {
  name: string;
  size: number;
  preview: string;
}

export interface ProjectAiRules {
  project: AiRule[];
  general: AiRule[];
  files: PolicyFile[];
  filesEnabled: boolean;
  candidates: string[];
}

export const extCommands = {
  ext_overview: command<NoArgs, ExtOverview>(),
  ext_rule_save: command<{ rule: AiRule }, unknown>(),
  ext_rule_delete: command<{ id: string }, null>(),
  ext_set_state: command<{ kind: ExtKind; id: string; value: ExtState }, null>(),
  ext_install: command<{ kind: ExtKind; source: string }, string[]>(),
  ext_remove: command<{ kind: ExtKind; id: string }, null>(),
  ext_open: command<{ kind: 'root' | ExtKind; id: string | null }, null>(),
  ext_skill_create: command<{ name: string; description: string; body: string }, unknown>(),
  ext_skill_read: command<{ id: string }, string>(),
  ext_skill_write: command<{ id: string; content: string }, null>(),
  ext_plugin_test: command<{ id: string }, PluginTestResult>(),
  ext_preview: command<{ projectId: string | null }, ExtPreview>(),
  ext_claude_scan: command<NoArgs, ClaudeScan>(),
  ext_claude_import: command<{ keys: string[]; verify: boolean }, InstallReport[]>(),
  market_list: command<{ refresh: boolean }, MarketList>(),
  market_add: command<{ source: string }, MarketRef>(),
  market_remove: command<{ name: string }, null>(),
  market_install: command<{ marketplace: string; name: string }, InstallReport[]>(),
  ext_tracked: command<NoArgs, TrackedItem[]>(),
  ext_check_update: command<{ kind: ExtKind | string; id: string }, UpdateCheckResult>(),
  ext_root_set: command<{ path: string; moveFiles: boolean }, ExtRootResult>(),
  ext_update: command<{ kind: ExtKind | string; id: string }, InstallReport[]>(),
  rules_restore_defaults: command<{ reset: boolean }, number>(),
  project_ai_rules: command<{ projectId: string }, ProjectAiRules>(),
  project_policy_files_set: command<{ projectId: string; enabled: boolean }, null>(),
};

const send = sender(extCommands);

export const extApi = {
  extOverview: () => send('ext_overview'),
  extRuleSave: (rule: AiRule) => send('ext_rule_save', { rule }),
  extRuleDelete: (id: string) => send('ext_rule_delete', { id }),
  extSetState: (kind: ExtKind, id: string, value: ExtState) =>
    send('ext_set_state', { kind, id, value }),
  extInstall: (kind: ExtKind, source: string) =>
    send('ext_install', { kind, source }),
  extRemove: (kind: ExtKind, id: string) => send('ext_remove', { kind, id }),
  extOpen: (kind: 'root' | ExtKind, id?: string | null) =>
    send('ext_open', { kind, id: orNull(id) }),
  extSkillCreate: (name: string, description: string, body: string) =>
    send('ext_skill_create', { name, description, body }),
  extSkillRead: (id: string) => send('ext_skill_read', { id }),
  extSkillWrite: (id: string, content: string) =>
    send('ext_skill_write', { id, content }),
  extPluginTest: (id: string) => send('ext_plugin_test', { id }),
  extPreview: (projectId?: string | null) =>
    send('ext_preview', { projectId: orNull(projectId) }),
  extClaudeScan: () => send('ext_claude_scan'),
  extClaudeImport: (keys: string[], verify: boolean) =>
    send('ext_claude_import', { keys, verify }),
  marketList: (refresh: boolean) => send('market_list', { refresh }),
  marketAdd: (source: string) => send('market_add', { source }),
  marketRemove: (name: string) => send('market_remove', { name }),
  marketInstall: (marketplace: string, name: string) =>
    send('market_install', { marketplace, name }),
  extTracked: () => send('ext_tracked'),
  extCheckUpdate: (kind: ExtKind | string, id: string) =>
    send('ext_check_update', { kind, id }),
  extRootSet: (path: string, moveFiles: boolean) =>
    send('ext_root_set', { path, moveFiles }),
  extUpdate: (kind: ExtKind | string, id: string) =>
    send('ext_update', { kind, id }),
  rulesRestoreDefaults: (reset: boolean) =>
    send('rules_restore_defaults', { reset }),
  projectAiRules: (projectId: string) =>
    send('project_ai_rules', { projectId }),
  projectPolicyFilesSet: (projectId: string, enabled: boolean) =>
    send('project_policy_files_set', { projectId, enabled }),
};

export type ExtEvents = Record<never, never>;
