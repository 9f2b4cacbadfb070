// The client of self-update.
import { type NoArgs, command } from './client';

export interface UpdateInfo {
  available: boolean;
  current: string;
  version: string;
  date: string;
  notes: string[];
  size: number;
  external_url: null;
}

export interface UpdateProgress {
  stage: 'download' | 'verify';
  done: number;
  total: number;
  speed: number | null;
}

export const updaterCommands = {
  app_update_check: command<NoArgs, UpdateInfo>(),
  app_update_url: command<NoArgs, string>(),
  app_update_download: command<NoArgs, null>(),
  app_update_cancel: command<NoArgs, null>(),
  app_update_install: command<NoArgs, null>(),
  app_update_restart: command<NoArgs, null>(),
};

export const updaterApi = {};

export interface UpdaterEvents {
  'app-update-progress': UpdateProgress;
}
