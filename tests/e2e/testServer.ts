// The test sshd as the end-to-end suites use it: its host-key fingerprints, the server-side
// stand-ins' state folder of a login user, and a saved, trusted and connected server.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import type { Backend } from './harness';

const env = process.env;

// The fingerprints of the sshd's host keys as ssh-keygen prints them.
export function hostPrints(): string[] {
  return ['host_ed25519.pub', 'host_ecdsa.pub'].map((f) => execFileSync('ssh-keygen', ['-lf', join(env.THB_SSH_DIR!, f)], { encoding: 'utf8' }).split(' ')[1]);
}

// The login user's stand-in state and pm2 daemon are one per user: a file that writes them (and ends
// with `pm2 kill`) holds the user for its whole run, so that files running side by side take turns
// instead of overwriting each other's units and killing each other's processes. Called in the file's
// describe before its setup; the hold goes after the file's own clean-up, and with a process that
// ended without letting go.
export function holdStandinUser(user: string) {
  // Reached only when the file runs: a file that skips itself without the sshd still declares it.
  const lock = () => join(env.THB_SSH_STANDIN_STATE!, `${user}.lock`);
  let held = false;
  beforeAll(async () => {
    for (;;) {
      try {
        mkdirSync(lock());
        writeFileSync(join(lock(), 'pid'), String(process.pid));
        held = true;
        return;
      } catch {
        let holder = 0;
        try {
          holder = Number(readFileSync(join(lock(), 'pid'), 'utf8'));
        } catch {
          // taken this moment, its pid not yet written
        }
        let alive = true;
        try {
          if (holder) process.kill(holder, 0);
          // a pid never written: the taker ended between its two steps
          else alive = Date.now() - statSync(lock()).mtimeMs < 10_000;
        } catch {
          alive = false;
        }
        if (!alive) rmSync(lock(), { recursive: true, force: true });
        else await new Promise((r) => setTimeout(r, 250));
      }
    }
  }, 20 * 60_000);
  afterAll(() => {
    if (held) rmSync(lock(), { recursive: true, force: true });
  });
}

// The stand-ins (systemctl, journalctl, docker) read their answers from files in the login user's
// state folder; `standin` writes one (null removes it) where the login user may read and change it.
export function standinState(user: string): { dir: string; standin: (rel: string, text: string | null) => void } {
  const dir = join(env.THB_SSH_STANDIN_STATE!, user);
  for (const sub of ['', 'systemd', 'docker', 'journal']) {
    mkdirSync(join(dir, sub), { recursive: true });
    chmodSync(join(dir, sub), 0o777);
  }
  const standin = (rel: string, text: string | null) => {
    const path = join(dir, rel);
    if (text === null) return rmSync(path, { force: true });
    writeFileSync(path, text);
    chmodSync(path, 0o666);
  };
  standin('calls.log', '');
  return { dir, standin };
}

// Saves a server of the password user with sudo, trusts the sshd's host key (whichever of the two
// it offers) and connects; answers the server's id.
export async function connectTestServer(backend: Backend, name: string, defaultPath: string): Promise<string> {
  const login = { host: env.THB_SSH_HOST, port: Number(env.THB_SSH_PORT), username: env.THB_SSH_USER_NOPASSWD, password: env.THB_SSH_PASSWORD };
  const rest = { authType: 'password', keyPath: '', useSudo: true, kind: 'vps', tags: [], color: '', notes: '', defaultPath };
  const { id } = await backend.call<{ id: string }>('server_save', { input: { name, ...login, ...rest, passphrase: null, sudoPassword: null } });
  for (const p of hostPrints()) {
    await backend.call('server_trust', { id, fingerprint: p });
    if (await backend.call('server_connect', { id }).then(() => true, () => false)) return id;
  }
  throw new Error('could not connect to the test sshd with either host key');
}
