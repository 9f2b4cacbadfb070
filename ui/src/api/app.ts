// The client of the application core.
import { type NoArgs, command, orNull, sender } from './client';
import type { Project } from './projects';
import type { Server } from './servers';

export type ActivityLevel = 'info' | 'success' | 'warning' | 'error';

export interface ActivityEntry {
  id: number;
  ts: string;
  level: ActivityLevel;
  category: string;
  message: string;
  details: string;
}

export interface ReleaseSection {
  title: string;
  items: string[];
}
export interface Release {
  version: string;
  date: string;
  sections: ReleaseSection[];
}

export interface AppInfo {
  version: string;
  portable: boolean;
  dataDir: string;
  os: string;
  arch: string;
  releases: Release[];
}

export type Settings = Record<string, string>;

export interface DashboardDeploy {
  id: string;
  projectId: string;
  serverId: string;
  ts: string;
  status: string;
  summary: string;
  log: string;
}

export interface Dashboard {
  activity: ActivityEntry[];
  byPlatform: Record<string, number>;
  connected: string[];
  deployCount: number;
  deploys: DashboardDeploy[];
  favorites: Project[];
  projects: number;
  recent: Project[];
  serverList: Server[];
  servers: number;
  // The most used stack words with their counts, most used first.
  stacks: [string, number][];
  unscanned: number;
}

export interface TrayQuickProject {
  id: string;
  name: string;
  platform: string;
  favorite: boolean;
  server: string | null;
  online: boolean;
}

export interface TraySummary {
  version: string;
  projects: number;
  connected: number;
  servers: number;
  jobs: number;
  quick: TrayQuickProject[];
  lang: string;
}

export const appCommands = {
  activity_list: command<{ limit: number; category: string | null }, ActivityEntry[]>(),
  activity_clear: command<NoArgs, null>(),
  settings_all: command<NoArgs, Settings>(),
  setting_set: command<{ key: string; value: string }, null>(),
  app_info: command<NoArgs, AppInfo>(),
  dashboard: command<NoArgs, Dashboard>(),
  cli_take_pending: command<NoArgs, string | null>(),
  shell_integration_status: command<NoArgs, boolean>(),
  shell_integration_set: command<{ enabled: boolean; label: string }, null>(),
  tray_refresh: command<NoArgs, null>(),
  tray_action: command<{ id: string }, null>(),
  tray_summary: command<NoArgs, TraySummary>(),
  app_quit: command<NoArgs, null>(),
};

const send = sender(appCommands);

export const appApi = {
  activityList: (limit: number, category?: string | null) =>
    send('activity_list', { limit, category: orNull(category) }),
  activityClear: () => send('activity_clear'),
  settingsAll: () => send('settings_all'),
  settingSet: (key: string, value: string) => send('setting_set', { key, value }),
  appInfo: () => send('app_info'),
  dashboard: () => send('dashboard'),
};

export interface AppEvents {
  activity: ActivityEntry;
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
