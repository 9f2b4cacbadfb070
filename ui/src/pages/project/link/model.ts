// The server and deploy tabs' readings: service states, match tones, the deploy settings as edited
// and the text the deploy review shows. Pure, without React.
import type { DeployConfig, DeployPlan, DeployProgress, DeployRecord, Project, Server } from '../../../api';

export type Tone = 'ok' | 'warn' | 'info' | 'err';

const lower = (s: unknown) => String(s ?? '').toLowerCase();

export function isRunning(status: string): boolean {
  const s = lower(status);
  return ['active', 'running', 'online'].some((w) => s.startsWith(w));
}

export function isFailed(status: string): boolean {
  const s = lower(status);
  return ['failed', 'exited', 'errored', 'inactive', 'dead', 'stopped'].some((w) => s.includes(w));
}

// The badge of a service's status: running first, so "active (running)" is never read as failed.
export function statusTone(status: string): Tone | 'plain' {
  if (isRunning(status)) return 'ok';
  if (status === 'config') return 'info';
  if (isFailed(status)) return 'err';
  return 'plain';
}

export function matchTone(status: string): Tone {
  if (status === 'confirmed' || status === 'applied' || status === 'deployed') return 'ok';
  if (status === 'missing' || status === 'not_found') return 'warn';
  return 'info';
}

// A list edited as text: one item a line, trimmed, empty lines dropped.
export function listFromText(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function deploySettings(project: Pick<Project, 'deploy' | 'serverId' | 'remotePath'>): DeployConfig {
  if (project.deploy) return { ...project.deploy };
  return {
    serverId: project.serverId ?? '',
    remotePath: project.remotePath ?? '',
    localSubdir: '',
    excludes: [],
    preLocal: [],
    postRemote: [],
    deleteExtra: false,
  };
}

// Choosing a server: an empty remote path takes the server's default folder with the project's name.
export function withServer(config: DeployConfig, server: Pick<Server, 'id' | 'defaultPath'> | undefined, projectName: string): DeployConfig {
  const next = { ...config, serverId: server?.id ?? '' };
  const base = (server?.defaultPath ?? '').replace(/\/+$/, '');
  if (!config.remotePath && server && server.defaultPath) next.remotePath = `${base}/${projectName}`;
  return next;
}

export function reviewTitle(server: Pick<Server, 'name'>, config: DeployConfig, plan: DeployPlan): string {
  return `${server.name}:${config.remotePath}  ↑${plan.upload.length}  ✕${plan.delete.length}`;
}

const joinedOr = (items: string[], sep: string) => (items.length ? items.join(sep) : '-');

export function reviewDetail(
  server: Pick<Server, 'name' | 'host'>,
  projectPath: string,
  config: DeployConfig,
  plan: DeployPlan,
): string {
  const local = config.localSubdir ? `${projectPath}/${config.localSubdir}` : projectPath;
  return [
    `Server: ${server.name} (${server.host})`,
    `Remote folder: ${config.remotePath}`,
    `Local folder: ${local}`,
    `Delete files missing locally: ${config.deleteExtra ? 'yes' : 'no'}`,
    `Before (local): ${joinedOr(config.preLocal, ' && ')}`,
    `After (on server): ${joinedOr(config.postRemote, ' && ')}`,
    `Excludes: ${joinedOr(config.excludes, ', ')}`,
    `Upload ${plan.upload.length} files (${plan.uploadBytes} bytes), unchanged ${plan.unchanged}`,
    `Upload sample: ${plan.upload.slice(0, 60).join(', ')}`,
    `DELETE on server (${plan.delete.length}): ${joinedOr(plan.delete.slice(0, 80), ', ')}`,
  ].join('\n');
}

// The source of the log viewer for a service kind; none for kinds without logs.
export function logSource(kind: string): 'journal' | 'docker' | 'pm2' | null {
  return kind === 'systemd' ? 'journal' : kind === 'docker' ? 'docker' : kind === 'pm2' ? 'pm2' : null;
}

// What a service action runs: web servers are reloaded through their systemd unit.
export function actionTarget(svc: { kind: string; target: string; detail: string }): { kind: string; target: string } {
  if (svc.kind === 'nginx') return { kind: 'systemd', target: svc.detail === 'apache' ? 'apache2' : 'nginx' };
  return { kind: svc.kind, target: svc.target };
}

export interface ProgressStep {
  // the payload becomes the shown progress (not for output phases)
  shown: boolean;
  // what the log gets
  log: string;
  end: 'done' | 'failed' | null;
}

// What one "deploy-progress" event does to the deploy tab.
export function progressStep(e: DeployProgress): ProgressStep {
  if (e.phase.endsWith('-output')) return { shown: false, log: e.message, end: null };
  const log = e.phase === 'upload' ? `↑ ${e.message}\n` : e.message ? `${e.message}\n` : '';
  const end = e.phase === 'done' || e.phase === 'failed' ? e.phase : null;
  return { shown: true, log, end };
}

// The end of a deploy as its record in the history tells it, for a run whose last event was lost;
// null while the deploy has no record (it still runs).
export function recordedEnd(records: DeployRecord[], deployId: string): { end: DeployProgress; log: string } | null {
  const r = records.find((x) => x.id === deployId);
  if (!r) return null;
  return { end: { deployId, phase: r.status === 'success' ? 'done' : 'failed', message: r.summary, current: 0, total: 0 }, log: r.log };
}

// The events that arrived while deploy_run had not yet answered: only its own deploy's count.
export const ownEvents = (buffer: DeployProgress[], deployId: string): DeployProgress[] => buffer.filter((e) => e.deployId === deployId);
