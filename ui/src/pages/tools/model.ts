// What the tools page shows and decides, without React: tools in their order, hidden tools, quick
// commands, the doctor's checks and the local Docker rows.
import type { DockerEntry } from '../../api';

export interface ToolLike {
  id: string;
  binary: string;
  installed: boolean;
  install: string | null;
  uninstall: string | null;
  homepage: string | null;
}

export interface CheckLike {
  id: string;
  severity: string;
  kind: string;
  detail: string;
  data: unknown;
  fix: boolean | null;
}

export const DISABLED_KEY = 'tools.disabled';

export const QUICK_COMMANDS = [
  'git --version',
  'docker ps',
  'docker images',
  'node -v',
  'npm outdated',
  'cargo --version',
  'flutter doctor',
  'adb devices',
];

// The stored list of hidden tool ids; anything that is not a JSON array of texts is no list.
export function parseDisabled(value: string | undefined | null): string[] {
  if (!value) return [];
  try {
    const v: unknown = JSON.parse(value);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function toggleDisabled(list: string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

// Hidden ones last (and only when shown), installed before missing, otherwise in detection order.
export function visibleTools<T extends ToolLike>(tools: T[], disabled: string[], showDisabled: boolean): T[] {
  const hidden = new Set(disabled);
  const rank = (t: T) => (hidden.has(t.id) ? 2 : t.installed ? 0 : 1);
  return tools
    .map((t, i) => ({ t, i }))
    .filter(({ t }) => showDisabled || !hidden.has(t.id))
    .sort((a, b) => rank(a.t) - rank(b.t) || a.i - b.i)
    .map(({ t }) => t);
}

export function toolOpacity(tool: ToolLike, hidden: boolean): number {
  return hidden ? 0.5 : tool.installed ? 1 : 0.8;
}

export type ToolAction = 'install' | 'download' | 'remove';

// The main action of a tool card, if any.
export function toolAction(tool: ToolLike): ToolAction | null {
  if (!tool.installed) {
    if (tool.install) return 'install';
    return tool.homepage ? 'download' : null;
  }
  return tool.uninstall ? 'remove' : null;
}

export function jobLabel(action: 'install' | 'uninstall', id: string): string {
  return `${action} ${id}`;
}

// Quick commands without those whose program is a hidden tool's.
export function quickCommands(tools: ToolLike[], disabled: string[]): string[] {
  const hiddenBinaries = new Set(tools.filter((t) => disabled.includes(t.id)).map((t) => t.binary));
  return QUICK_COMMANDS.filter((c) => !hiddenBinaries.has(c.split(' ')[0]));
}

export function shownChecks<C extends CheckLike>(checks: C[], showOk: boolean): C[] {
  return showOk ? checks : checks.filter((c) => c.severity !== 'ok');
}

// "Everything looks good" only after a scan with every check ok, and only while passed ones are hidden.
export function allGood(checks: CheckLike[] | null, showOk: boolean): boolean {
  return !!checks && checks.length > 0 && !showOk && checks.every((c) => c.severity === 'ok');
}

export interface BusyPort {
  port: number;
  process: string;
}

export function checkPorts(check: CheckLike): BusyPort[] {
  if (check.kind !== 'portsInUse') return [];
  const data = check.data as { ports?: unknown } | null;
  if (!data || !Array.isArray(data.ports)) return [];
  return data.ports
    .filter((p): p is { port: number; process?: unknown } => !!p && typeof (p as { port?: unknown }).port === 'number')
    .map((p) => ({ port: p.port, process: typeof p.process === 'string' ? p.process : '' }));
}

// Whether the check offers a fix the user can apply now.
export function offersFix(check: CheckLike): boolean {
  return check.fix !== null && check.severity !== 'ok';
}

// The confirmation of a fix: its own text, and the administrator note when it asks for rights.
export function fixConfirmText(check: CheckLike, confirm: string, adminNote: string): string {
  return check.fix === true ? `${confirm}\n\n${adminNote}` : confirm;
}

export function isUacCancelled(error: string): boolean {
  return error.includes('UAC_CANCELLED');
}

export const portBusyKey = (port: number) => `port-${port}`;

// ---- Local Docker

export type DockerView = 'containers' | 'images';

export type DockerRow = DockerEntry;

export function isRunning(row: DockerRow): boolean {
  return (row.State ?? '').startsWith('running');
}

export type ContainerAction = 'start' | 'stop' | 'restart' | 'logs' | 'remove';

export const CONTAINER_ACTIONS: ContainerAction[] = ['start', 'stop', 'restart', 'logs', 'remove'];

// Containers are acted on by name; images by their ID, never by repository and tag.
export function dockerTarget(row: DockerRow, view: DockerView): string {
  return (view === 'images' ? row.ID : row.Names) ?? '';
}

export function imageName(row: DockerRow): string {
  return `${row.Repository ?? ''}:${row.Tag ?? ''}`;
}

export function needsConfirm(action: string): boolean {
  return action === 'stop' || action === 'remove' || action === 'remove-image';
}

export function actionDoneText(action: string, target: string): string {
  return `${action} ${target} ✓`;
}
