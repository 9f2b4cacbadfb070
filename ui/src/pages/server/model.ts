// The server page's rules apart from React: the probe's gauges and rows, remote paths and file
// links, the command tab, service states, log presets and the log view.
import type { CmdOutput, LocalLink, LogQuery, LogSource, ManagedService, Project, RemoteMatch, Server, ServerProbe, SystemdUnit } from '../../api';
import type { BadgeKind } from '../../kit';

export const SERVER_TABS = ['overview', 'terminal', 'files', 'services', 'logs', 'docker', 'search', 'command'] as const;
export type ServerTab = (typeof SERVER_TABS)[number];

export function initialTab(param: unknown): ServerTab {
  return SERVER_TABS.includes(param as ServerTab) ? (param as ServerTab) : 'overview';
}

// ---- overview ----

// A probe value as a number; missing or unreadable counts as 0.
export function num(v: string | undefined | null): number {
  const n = Number(v);
  return v === undefined || v === null || v === '' || !Number.isFinite(n) ? 0 : n;
}

export interface Usage {
  percent: number;
  used: number;
  total: number;
}

export function usage(used: string | undefined, total: string | undefined): Usage {
  const u = num(used);
  const t = num(total);
  return { used: u, total: t, percent: t > 0 ? (u / t) * 100 : 0 };
}

// The admin-access row: a root login is root whatever the setting; otherwise sudo when it is on.
export function sudoRow(useSudo: boolean, whoami: string | undefined): string {
  if (whoami === 'root') return 'root';
  return useSudo ? 'sudo' : '—';
}

export const orDash = (v: string | undefined | null): string => (v === undefined || v === null || v === '' ? '—' : v);

export function kernelLine(p: Pick<ServerProbe, 'kernel' | 'arch'>): string {
  if (!p.kernel) return '—';
  return p.arch ? `${p.kernel} (${p.arch})` : p.kernel;
}

// ---- projects found on the server ----

export function matchTone(status: string): BadgeKind {
  if (status === 'confirmed' || status === 'applied' || status === 'deployed') return 'ok';
  if (status === 'suggested') return 'info';
  return 'warn';
}

export type PinAction = 'pin' | 'move' | null;

export function pinAction(m: Pick<RemoteMatch, 'remotePath' | 'status' | 'pinnedServerId'>, serverId: string): PinAction {
  const here = m.pinnedServerId === serverId;
  const offered = !!m.remotePath && (m.status === 'suggested' || ((m.status === 'not_found' || m.status === 'missing') && here));
  if (!offered) return null;
  return m.pinnedServerId && !here ? 'move' : 'pin';
}

export function matchLine(m: Pick<RemoteMatch, 'remotePath' | 'services'>): string {
  const services = (m.services ?? []).join(', ');
  if (m.remotePath && services) return `${m.remotePath} · ${services}`;
  return m.remotePath || services || '—';
}

// ---- remote paths ----

// The folder above: the path without a trailing "/", cut at its last "/"; the top stays "/".
export function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

export function remoteJoin(base: string, name: string): string {
  if (name.startsWith('/')) return name;
  return `${base.replace(/\/+$/, '')}/${name}`;
}

// ---- links of remote files to local project files ----

export type Links = Record<string, LocalLink>;

export const linksKey = (serverId: string): string => `thb.links.${serverId}`;

function isLink(v: unknown): v is LocalLink {
  if (!v || typeof v !== 'object') return false;
  const r = v as Record<string, unknown>;
  return typeof r.projectId === 'string' && typeof r.path === 'string';
}

export function readLinks(store: Pick<Storage, 'getItem'> | null, serverId: string): Links {
  try {
    const raw = JSON.parse(store?.getItem(linksKey(serverId)) ?? '{}') as unknown;
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return {};
    const out: Links = {};
    for (const [k, v] of Object.entries(raw)) if (isLink(v)) out[k] = { projectId: v.projectId, path: v.path };
    return out;
  } catch {
    return {};
  }
}

export function writeLinks(store: Pick<Storage, 'setItem'> | null, serverId: string, links: Links): void {
  try {
    store?.setItem(linksKey(serverId), JSON.stringify(links));
  } catch {
    // A full or blocked storage only loses the link, never the save.
  }
}

export function browserStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

// The project and local path a remote file is proposed to be linked with: the project deployed to
// a folder above it, with the rest of the path under its local subfolder; else the first project
// and the file's name.
export function proposeLink(remotePath: string, projects: Pick<Project, 'id' | 'deploy'>[]): LocalLink {
  for (const p of projects) {
    const base = p.deploy?.remotePath?.replace(/\/+$/, '');
    if (!base || !remotePath.startsWith(`${base}/`)) continue;
    const rest = remotePath.slice(base.length + 1);
    const sub = p.deploy?.localSubdir;
    return { projectId: p.id, path: sub ? `${sub}/${rest}` : rest };
  }
  const cut = remotePath.lastIndexOf('/');
  return { projectId: projects[0]?.id ?? '', path: remotePath.slice(cut + 1) };
}

// ---- command tab ----

export const quickCommands = [
  'df -h',
  'free -h',
  'uptime',
  'top -bn1 | head -20',
  'ss -tulpn',
  'systemctl --failed',
  'journalctl -p err -n 50 --no-pager',
  'docker ps',
  'nginx -t',
  'ufw status',
  'tail -n 50 /var/log/syslog',
  'du -sh /var/www/* 2>/dev/null',
];

export const initialAsRoot = (s: Pick<Server, 'useSudo' | 'username'>): boolean => s.useSudo || s.username === 'root';

export interface CommandEntry {
  key: number;
  cmd: string;
  r: CmdOutput | null;
  err: string | null;
}

// ---- services ----

export type StateKind = 'ok' | 'err' | 'warn' | 'neutral';

export function serviceStateKind(status: string | undefined | null): StateKind {
  const s = (status ?? '').toLowerCase();
  if (['active', 'running', 'online', 'up'].some((w) => s.startsWith(w))) return 'ok';
  if (['failed', 'errored', 'dead', 'exited'].some((w) => s.includes(w))) return 'err';
  if (['activating', 'restarting', 'paused', 'stopping'].some((w) => s.includes(w))) return 'warn';
  return 'neutral';
}

export const badgeKind = (k: StateKind): BadgeKind | undefined => (k === 'neutral' ? undefined : k);

const DANGER_ACTIONS = new Set(['stop', 'remove', 'delete', 'disable']);
export const isDangerAction = (action: string): boolean => DANGER_ACTIONS.has(action);

export function unitShown(u: SystemdUnit, onlyActive: boolean, search: string): boolean {
  if (onlyActive && u.active !== 'active' && u.active !== 'failed') return false;
  if (!search) return true;
  return u.name.includes(search) || (u.description ?? '').toLowerCase().includes(search.toLowerCase());
}

export function emptyManagedService(serverId: string): ManagedService {
  return {
    id: '',
    serverId,
    projectId: null,
    name: '',
    kind: 'systemd',
    target: '',
    startCmd: '',
    stopCmd: '',
    restartCmd: '',
    statusCmd: '',
    logsCmd: '',
    logFile: '',
  };
}

export interface LogPreset {
  source: LogSource;
  target: string;
}

export function managedLogPreset(s: Pick<ManagedService, 'kind' | 'target' | 'logFile'>): LogPreset {
  if (s.logFile) return { source: 'file', target: s.logFile };
  const source: LogSource = s.kind === 'docker' ? 'docker' : s.kind === 'pm2' ? 'pm2' : 'journal';
  return { source, target: s.target };
}

// ---- logs ----

export const ERRORS_ONLY_FILTER = 'error|fail|fatal|exception|critical';
export const LOG_REFRESH_MS = 5000;
export const AI_LOG_LINES = 200;

export function logQueryFrom(preset: LogPreset | null): LogQuery {
  return { source: 'journal', target: '', lines: 300, filter: '', since: '', ...(preset ?? {}) };
}

// The lines field: anything that is not a whole number from 1 up is 200.
export function linesFrom(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : 200;
}

export function logLineClass(line: string): string | undefined {
  if (/error|fail|fatal|exception|critical|emerg/i.test(line)) return 'err-line';
  if (/warn/i.test(line)) return 'meta-line';
  return undefined;
}

// The last n lines of a log text (a final line break does not count as an empty line).
export function lastLines(text: string, n: number = AI_LOG_LINES): string {
  return text.replace(/\n+$/, '').split('\n').slice(-n).join('\n');
}

// Loads that may overlap (a refresh timer and the user's button): a timer tick is skipped while a
// load runs, and only the answer of the latest request is taken, so a slow older answer never
// replaces a newer one.
export class LatestLoader<Q, T> {
  private seq = 0;
  private running = 0;

  constructor(
    private readonly run: (query: Q) => Promise<T>,
    private readonly onResult: (value: T) => void,
    private readonly onError: (failure: unknown) => void,
    private readonly onBusy: (busy: boolean) => void = () => {},
  ) {}

  get busy(): boolean {
    return this.running > 0;
  }

  load(query: Q): Promise<void> {
    const mine = ++this.seq;
    this.running++;
    this.onBusy(true);
    return this.run(query).then(
      (v) => {
        if (mine === this.seq) this.onResult(v);
      },
      (e) => {
        if (mine === this.seq) this.onError(e);
      },
    ).finally(() => {
      this.running--;
      if (this.running === 0) this.onBusy(false);
    });
  }

  tick(query: Q): void {
    if (this.running === 0) void this.load(query);
  }

  // Answers still on their way are dropped.
  forget(): void {
    this.seq++;
  }
}

// `optional` is the word for "optional" in the page's language; the unit name stays as it is.
export function targetPlaceholder(source: LogSource, optional: string): string {
  if (source === 'file') return '/var/log/nginx/error.log';
  if (source === 'journal') return `nginx (${optional})`;
  return 'app';
}
