// The project page's readings of the detail and the scan: pure, without React.
import type { Project, ProjectTask, ScanResult, Server } from '../../api';

export const projectTabs = ['overview', 'files', 'git', 'tasks', 'server', 'deploy', 'rules', 'notes'] as const;
export type ProjectTab = (typeof projectTabs)[number];

export function initialTab(param: unknown): ProjectTab {
  return (projectTabs as readonly unknown[]).includes(param) ? (param as ProjectTab) : 'overview';
}

export const langPalette = ['#7c6cff', '#22d3ee', '#22c55e', '#f59e0b', '#ec4899', '#ef4444', '#14b8a6', '#a855f7', '#64748b'];

export const AUTO_COLOR = 'conic-gradient(#7c6cff,#22d3ee,#22c55e,#f59e0b,#7c6cff)';
// The colours the notes tab offers; the empty text is "automatic" (the platform's colour).
export const projectColors = ['', '#7c6cff', '#22d3ee', '#22c55e', '#f59e0b', '#ec4899', '#ef4444', '#14b8a6', '#64748b'];

export const MAX_LANG_SEGMENTS = 8;

export interface LangShare {
  name: string;
  lines: number;
  share: number;
  color: string;
}

// Every language with its share of the lines of all languages; the bar draws the first eight,
// so with more languages it does not fill completely.
export function languageShares(languages: { name: string; lines: number }[] | null | undefined): LangShare[] {
  const langs = Array.isArray(languages) ? languages : [];
  const total = langs.reduce((a, l) => a + (Number(l.lines) || 0), 0) || 1;
  return langs.map((l, i) => ({
    name: String(l.name),
    lines: Number(l.lines) || 0,
    share: (Number(l.lines) || 0) / total,
    color: langPalette[i % langPalette.length],
  }));
}

export interface Dependency {
  name: string;
  version: string;
}

const versionText = (v: unknown): string => {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    if (typeof o.version === 'string') return o.version;
    return JSON.stringify(v);
  }
  return '';
};

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function dependencies(manifests: ScanResult['manifests'] | null | undefined): Dependency[] {
  const out: Dependency[] = [];
  const m = (manifests ?? {}) as Record<string, unknown>;
  for (const kind of ['npm', 'cargo', 'pubspec', 'composer']) {
    const man = m[kind];
    if (!isObject(man)) continue;
    const deps = isObject(man.dependencies) ? man.dependencies : isObject(man.require) ? man.require : null;
    if (deps) for (const [name, v] of Object.entries(deps)) out.push({ name, version: versionText(v) });
  }
  for (const [kind, key] of [
    ['pip', 'dependencies'],
    ['go', 'require'],
  ] as const) {
    const man = m[kind];
    const names = isObject(man) ? man[key] : null;
    if (Array.isArray(names)) for (const n of names) if (typeof n === 'string') out.push({ name: n, version: '' });
  }
  return out;
}

// The npm manifest's scripts, else the composer manifest's; at most twelve.
export function scripts(manifests: ScanResult['manifests'] | null | undefined): [string, string][] {
  const m = (manifests ?? {}) as Record<string, unknown>;
  for (const kind of ['npm', 'composer']) {
    const man = m[kind];
    if (isObject(man) && isObject(man.scripts) && Object.keys(man.scripts).length > 0) {
      return Object.entries(man.scripts)
        .slice(0, 12)
        .map(([k, v]) => [k, Array.isArray(v) ? v.join(' && ') : versionText(v)]);
    }
  }
  return [];
}

export function warningKind(code: string): 'err' | 'warn' {
  return code === 'secrets_found' || code === 'env_not_ignored' ? 'err' : 'warn';
}

// The tags of the notes form's text: comma-separated pieces, trimmed, empty ones dropped.
export function tagsFromText(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// The quick actions grouped by `group`, groups in order of first appearance.
export function groupTasks(tasks: ProjectTask[] | null | undefined): { group: string; tasks: ProjectTask[] }[] {
  const out: { group: string; tasks: ProjectTask[] }[] = [];
  for (const task of Array.isArray(tasks) ? tasks : []) {
    let g = out.find((x) => x.group === task.group);
    if (!g) out.push((g = { group: task.group, tasks: [] }));
    g.tasks.push(task);
  }
  return out;
}

export interface PinChip {
  server: string;
  remotePath: string;
  text: string;
}

// The chip of a project pinned to a server, or null when it is not pinned. A server that is no
// longer in the list is called "VPS".
export function pinChip(project: Pick<Project, 'serverId' | 'remotePath'>, servers: Pick<Server, 'id' | 'name'>[] | null | undefined): PinChip | null {
  if (!project.serverId) return null;
  const server = (Array.isArray(servers) ? servers : []).find((s) => s.id === project.serverId)?.name ?? 'VPS';
  const remotePath = project.remotePath ?? '';
  return { server, remotePath, text: remotePath ? `${server} · ${remotePath}` : server };
}

// The detail line written above a command the guard is asked about.
export function commandDetail(projectPath: string, command: string): string {
  return `Command (run locally in ${projectPath}):\n${command}`;
}
