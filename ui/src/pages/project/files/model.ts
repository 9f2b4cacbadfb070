// The project files tab's rules: how project paths are joined and where a local file lies on the
// server it is deployed to.
import type { DeployConfig, FileEntry, Project, SearchHit } from '../../../api';
import type { ExplorerAdapter } from '../../../kit/explorerModel';

// Project paths are relative to the project folder, whose own path is ".".
export function projectJoin(folder: string, name: string): string {
  return folder === '.' || folder === '' ? name : `${folder}/${name}`;
}

export function remotePathOf(deploy: Pick<DeployConfig, 'remotePath' | 'localSubdir'>, localPath: string): string {
  const base = deploy.remotePath.replace(/\/+$/, '');
  const prefix = `${deploy.localSubdir}/`;
  const rel = deploy.localSubdir && localPath.startsWith(prefix) ? localPath.slice(prefix.length) : localPath;
  return `${base}/${rel}`;
}

// The project file commands the adapter is made of.
export interface ProjectFileCommands {
  fsList(projectId: string, path: string): Promise<FileEntry[]>;
  fsRead(projectId: string, path: string): Promise<string>;
  fsWrite(projectId: string, path: string, content: string): Promise<unknown>;
  fsCreate(projectId: string, path: string, isDir: boolean): Promise<unknown>;
  fsRename(projectId: string, from: string, to: string): Promise<unknown>;
  fsDelete(projectId: string, path: string): Promise<unknown>;
  fsSearch(projectId: string, query: string, regex: boolean, caseSensitive: boolean): Promise<SearchHit[]>;
}

export function projectAdapter(
  project: Pick<Project, 'id'>,
  c: ProjectFileCommands,
  fileActions?: ExplorerAdapter['fileActions'],
): ExplorerAdapter {
  const id = project.id;
  return {
    id,
    root: '.',
    list: (path) => c.fsList(id, path),
    read: (path) => c.fsRead(id, path),
    write: (path, content) => c.fsWrite(id, path, content),
    create: (path, isDir) => c.fsCreate(id, path, isDir),
    rename: (from, to) => c.fsRename(id, from, to),
    remove: (path) => c.fsDelete(id, path),
    search: (query, regex, caseSensitive) => c.fsSearch(id, query, regex, caseSensitive),
    join: projectJoin,
    backupOrigin: `local:${id}`,
    fileActions,
  };
}
