// A git host on a free loopback port: bare repositories under one folder, served over git's smart
// HTTP protocol by git's own http-backend, which is what a clone from a real host speaks.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, join } from 'node:path';

export interface GitHost {
  // http://127.0.0.1:port
  base: string;
  stop(): Promise<void>;
}

const git = (cwd: string, ...args: string[]) =>
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'init.defaultBranch=main', ...args], { cwd, stdio: 'pipe' });

// Commits `files` into the working copy of `repo` (owner/name.git) and publishes the commit as the
// bare repository `root`/`repo`: the first call creates both, a later one adds a commit on top.
export function publishRepo(root: string, repo: string, files: Record<string, string>) {
  const work = join(root, '.work', repo);
  const first = !existsSync(work);
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(dirname(join(work, rel)), { recursive: true });
    writeFileSync(join(work, rel), text);
  }
  if (first) git(work, 'init', '-q');
  git(work, 'add', '-A');
  git(work, 'commit', '-q', '-m', 'publish');
  if (first) {
    mkdirSync(dirname(join(root, repo)), { recursive: true });
    git(root, 'clone', '-q', '--bare', work, join(root, repo));
  } else {
    git(work, 'push', '-q', join(root, repo), 'HEAD:main');
  }
}

function cgi(root: string, req: IncomingMessage, res: ServerResponse) {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    GIT_PROJECT_ROOT: root,
    GIT_HTTP_EXPORT_ALL: '1',
    GATEWAY_INTERFACE: 'CGI/1.1',
    REQUEST_METHOD: req.method ?? 'GET',
    PATH_INFO: decodeURIComponent(url.pathname),
    QUERY_STRING: url.search.slice(1),
    CONTENT_TYPE: req.headers['content-type'] ?? '',
    REMOTE_ADDR: '127.0.0.1',
  };
  for (const [k, v] of Object.entries(req.headers)) if (typeof v === 'string') env[`HTTP_${k.toUpperCase().replace(/-/g, '_')}`] = v;
  const child = spawn('git', ['http-backend'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  req.pipe(child.stdin);
  let head = Buffer.alloc(0);
  let started = false;
  child.stdout.on('data', (chunk: Buffer) => {
    if (started) return void res.write(chunk);
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    started = true;
    let status = 200;
    for (const line of head.subarray(0, end).toString().split('\r\n')) {
      const at = line.indexOf(':');
      const name = line.slice(0, at).trim();
      const value = line.slice(at + 1).trim();
      if (name.toLowerCase() === 'status') status = parseInt(value, 10);
      else res.setHeader(name, value);
    }
    res.writeHead(status);
    res.write(head.subarray(end + 4));
  });
  child.on('close', () => {
    if (!started) res.writeHead(500);
    res.end();
  });
}

export async function startGitHost(root: string): Promise<GitHost> {
  const server = createServer((req, res) => cgi(root, req, res));
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

// A back end's preparation (see startBackend) that has its git fetch every GitHub address from
// `host`, with no configuration of the user or the system.
export function viaGitHost(host: GitHost) {
  return (tmp: string, env: NodeJS.ProcessEnv) => {
    const config = join(tmp, 'gitconfig');
    writeFileSync(config, `[url "${host.base}/"]\n\tinsteadOf = https://github.com/\n`);
    env.GIT_CONFIG_GLOBAL = config;
    env.GIT_CONFIG_NOSYSTEM = '1';
  };
}
