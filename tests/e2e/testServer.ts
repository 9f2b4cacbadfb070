// The test sshd as the end-to-end suites use it: its host-key fingerprints, the server-side
// stand-ins' state folder of a login user, and a saved, trusted and connected server.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Backend } from './harness';

const env = process.env;

// The fingerprints of the sshd's host keys as ssh-keygen prints them.
export function hostPrints(): string[] {
  return ['host_ed25519.pub', 'host_ecdsa.pub'].map((f) => execFileSync('ssh-keygen', ['-lf', join(env.THB_SSH_DIR!, f)], { encoding: 'utf8' }).split(' ')[1]);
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
