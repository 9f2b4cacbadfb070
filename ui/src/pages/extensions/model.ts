// The extensions page's readings of the overview: pure, without React.
import type { AiRule, ExtOverview, ExtState, Project, Provenance } from '../../api';
import type { TextKey } from '../../i18n';

export const extTabs = ['rules', 'skills', 'plugins', 'store', 'claude', 'updates', 'preview'] as const;
export type ExtTab = (typeof extTabs)[number];

export function initialExtTab(param: unknown): ExtTab {
  return (extTabs as readonly unknown[]).includes(param) ? (param as ExtTab) : 'rules';
}

export const emptyRule = (): AiRule => ({
  id: '',
  title: '',
  content: '',
  enabled: true,
  scope: 'global',
  projectIds: [],
  priority: 0,
  createdAt: '',
  updatedAt: '',
  builtin: false,
});

export const ruleTemplates: { title: TextKey; text: TextKey }[] = [
  { title: 'ext.tpl.lang', text: 'ext.tpl.langText' },
  { title: 'ext.tpl.style', text: 'ext.tpl.styleText' },
  { title: 'ext.tpl.tests', text: 'ext.tpl.testsText' },
  { title: 'ext.tpl.secrets', text: 'ext.tpl.secretsText' },
  { title: 'ext.tpl.plan', text: 'ext.tpl.planText' },
];

// What the priority box holds, as the rule's priority: anything that is not a number counts as 0.
export function priorityOf(text: string): number {
  const n = Number.parseInt(text.trim(), 10);
  return Number.isFinite(n) ? n : 0;
}

export interface ExtStats {
  rules: number;
  skills: number;
  plugins: number;
  tools: number;
}

export function extStats(o: ExtOverview): ExtStats {
  const plugins = o.plugins.filter((p) => p.state.enabled);
  return {
    rules: o.rules.filter((r) => r.enabled).length,
    skills: o.skills.filter((s) => s.state.enabled).length,
    plugins: plugins.length,
    tools: plugins.reduce((n, p) => n + p.tools.length + p.mcpServers.length, 0),
  };
}

export type ScopeBadgeModel =
  | { kind: 'global' }
  | { kind: 'none' }
  | { kind: 'names'; text: string; tip: string }
  | { kind: 'count'; n: number; tip: string };

// Projects that were removed since the item was scoped to them are left out.
export function scopeBadge(scope: string, projectIds: string[], projects: Pick<Project, 'id' | 'name'>[]): ScopeBadgeModel {
  if (scope !== 'projects') return { kind: 'global' };
  const names = projectIds.map((id) => projects.find((p) => p.id === id)?.name).filter((n): n is string => n !== undefined);
  if (names.length === 0) return { kind: 'none' };
  const tip = names.join('، ');
  if (names.length <= 2) return { kind: 'names', text: names.join(' · '), tip };
  return { kind: 'count', n: names.length, tip };
}

export function toggleId(ids: string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

export const SCOPE_SEARCH_FROM = 7;

export function filterProjects<P extends Pick<Project, 'name'>>(projects: P[], query: string): P[] {
  const q = query.trim().toLowerCase();
  if (!q) return projects;
  return projects.filter((p) => p.name.toLowerCase().includes(q));
}

// The state of a skill or plugin with one change, filled so the back end gets every field.
export function withState(state: ExtState, patch: Partial<ExtState>): ExtState {
  return {
    enabled: state.enabled,
    scope: state.scope || 'global',
    projectIds: Array.isArray(state.projectIds) ? state.projectIds : [],
    mode: state.mode || 'auto',
    autoApprove: state.autoApprove ?? false,
    ...patch,
  };
}

export const SKILL_COLOR = '#ec4899';
export const PLUGIN_COLOR = '#06b6d4';

export type SourceBadgeModel = { key: TextKey; kind: 'accent' | 'info' | undefined; tip: string } | null;

export function sourceBadge(source: Provenance | null | undefined): SourceBadgeModel {
  if (!source || typeof source.origin !== 'string') return null;
  const origin = ['local', 'git', 'marketplace', 'claude'].includes(source.origin) ? source.origin : 'local';
  const kind = origin === 'claude' ? 'accent' : origin === 'marketplace' ? 'info' : undefined;
  const tip = typeof source.marketplace === 'string' ? source.marketplace : '';
  return { key: `src.origin.${origin}` as TextKey, kind, tip };
}

// Where the install dialog says an item is copied to.
export function installTarget(root: string, kind: 'skill' | 'plugin'): string {
  const sep = root.includes('\\') ? '\\' : '/';
  const base = root.endsWith(sep) ? root.slice(0, -1) : root;
  return `${base}${sep}${kind === 'skill' ? 'skills' : 'plugins'}`;
}

export type InstallSource = 'folder' | 'archive' | 'git';

export function archiveExtensions(kind: 'skill' | 'plugin'): string[] {
  return ['zip', kind, 'tar', 'gz', 'tgz'];
}

export const skillGuide = [
  'my-skill/',
  '├── SKILL.md',
  '└── templates/report.md      (optional resources)',
  '',
  '--- SKILL.md ---',
  '---',
  'name: release-notes',
  'description: Writes release notes from git history. Use when the user asks for a changelog or release notes.',
  '---',
  '',
  '# Release notes',
  '1. Run `git log --oneline` since the last tag.',
  '2. Group commits into Features / Fixes / Other.',
  '3. Use templates/report.md as the layout.',
].join('\n');

const pluginExample = {
  name: 'text-tools',
  version: '1.0.0',
  description: 'Text utilities',
  instructions: 'Use word_count when asked to measure a text.',
  tools: [
    {
      name: 'word_count',
      description: 'Count words in a text',
      parameters: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
      command: 'python',
      args: ['${PLUGIN_DIR}/tools/word_count.py'],
      timeout: 60,
    },
  ],
  mcpServers: { fetch: { command: 'uvx', args: ['mcp-server-fetch'] } },
};

export const pluginGuide = [
  'my-plugin/',
  '├── plugin.json              (or .claude-plugin/plugin.json)',
  '├── skills/<name>/SKILL.md   (optional, auto-loaded)',
  '├── .mcp.json                (optional MCP servers)',
  '└── tools/word_count.py',
  '',
  '--- plugin.json ---',
  JSON.stringify(pluginExample, null, 2),
  '',
  'Tool programs receive the arguments as JSON on standard input (and in THB_TOOL_ARGS);',
  'whatever they print is returned to the AI. {{param}} placeholders in "args" are replaced',
  'with argument values.',
].join('\n');
