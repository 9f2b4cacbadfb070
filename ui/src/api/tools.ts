// The client of local developer tooling.
import { type Json, type NoArgs, command, orNull, sender } from './client';

export interface JobOutput {
  jobId: string;
  data: string;
  stream: 'stdout' | 'stderr';
}

export interface JobExit {
  jobId: string;
  code: number | null;
  cancelled: boolean;
}

export interface ToolInfo {
  binary: string;
  category: string;
  homepage: string;
  id: string;
  install: string | null;
  installed: boolean;
  uninstall: string | null;
  version: string;
  [k: string]: unknown;
}

export type DockerListKind = 'containers' | 'images';
export type DockerAction = 'start' | 'stop' | 'restart' | 'logs' | 'remove' | 'remove-image';

export interface DockerEntry {
  ID?: string;
  Names?: string;
  Image?: string;
  State?: string;
  Status?: string;
  Repository?: string;
  Tag?: string;
  Size?: string;
  [k: string]: unknown;
}

export interface EnvCheck {
  id: string;
  severity: 'ok' | 'warn' | 'error' | 'info';
  kind: string;
  detail: string;
  data: Json;
  fix: boolean | null;
}

export const toolsCommands = {
  tools_detect: command<NoArgs, ToolInfo[]>(),
  job_run: command<{ command: string; projectId: string | null; label?: string; subdir?: string }, string>(),
  job_cancel: command<{ jobId: string }, boolean>(),
  docker_local: command<{ kind: DockerListKind }, DockerEntry[]>(),
  docker_local_action: command<{ action: DockerAction; target: string }, string>(),
  resolver_scan: command<NoArgs, EnvCheck[]>(),
  resolver_fix: command<{ id: string }, string>(),
  resolver_free_port: command<{ port: number }, string>(),
};

const send = sender(toolsCommands);

export const toolsApi = {
  toolsDetect: () => send('tools_detect'),
  jobRun: (command: string, projectId?: string | null, label?: string) =>
    send('job_run', { command, projectId: orNull(projectId), label }),
  jobCancel: (jobId: string) => send('job_cancel', { jobId }),
  dockerLocal: (kind: DockerListKind) => send('docker_local', { kind }),
  dockerLocalAction: (action: DockerAction, target: string) =>
    send('docker_local_action', { action, target }),
  resolverScan: () => send('resolver_scan'),
  resolverFix: (id: string) => send('resolver_fix', { id }),
  resolverFreePort: (port: number) => send('resolver_free_port', { port }),
};

export interface ToolsEvents {
  'job-output': JobOutput;
  'job-exit': JobExit;
}
