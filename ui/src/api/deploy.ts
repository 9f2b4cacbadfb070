// The client of project-server linking and deployment.
import { command, orNull, sender } from './client';
import type { ManagedService } from './servers';

export type MatchStatus = 'confirmed' | 'applied' | 'deployed' | 'suggested' | 'missing' | 'not_found';

export interface RemoteMatch {
  projectId: string;
  projectName: string;
  remotePath: string;
  score: number;
  reason: string;
  status: MatchStatus | string;
  alternatives: string[];
  pinnedServerId: string | null;
  services: string[];
  extra: string[];
}

export interface DetectedService {
  kind: string;
  target: string;
  status: string;
  detail: string;
  ports: string[];
  managedId?: string | null;
}

export interface ProjectServices {
  detected: DetectedService[];
  extra: string[];
  managed: ManagedService[];
  match: RemoteMatch;
  remotePath: string;
  roots: string[];
  serverId: string;
}

export interface DeployPlan {
  upload: string[];
  delete: string[];
  unchanged: number;
  localRoot: string;
  remoteRoot: string;
  uploadBytes: number;
}

export interface DeployRecord {
  id: string;
  projectId: string;
  serverId: string;
  ts: string;
  status: 'success' | 'failed' | string;
  summary: string;
  log: string;
}

export interface DeployProgress {
  deployId: string;
  phase: string;
  message: string;
  current: number;
  total: number;
}

export const deployCommands = {
  project_detect_remote: command<{ projectId: string }, RemoteMatch>(),
  project_services: command<{ projectId: string }, ProjectServices>(),
  server_detect_projects: command<{ id: string }, RemoteMatch[]>(),
  deploy_plan: command<{ projectId: string }, DeployPlan>(),
  deploy_run: command<{ projectId: string }, string>(),
  deploys_list: command<{ projectId: string | null }, DeployRecord[]>(),
};

const send = sender(deployCommands);

export const deployApi = {
  projectDetectRemote: (projectId: string) =>
    send('project_detect_remote', { projectId }),
  projectServices: (projectId: string) =>
    send('project_services', { projectId }),
  serverDetectProjects: (id: string) =>
    send('server_detect_projects', { id }),
  deployPlan: (projectId: string) => send('deploy_plan', { projectId }),
  deployRun: (projectId: string) => send('deploy_run', { projectId }),
  deploysList: (projectId?: string | null) =>
    send('deploys_list', { projectId: orNull(projectId) }),
};

export interface DeployEvents {
  'deploy-progress': DeployProgress;
}
