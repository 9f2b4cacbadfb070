// The Persian page next to a keyring that holds the secrets and is locked, with no prompt to unlock
// it: what the page says of a delete and a key save that the keyring refused, and the AI service
// cards and dialog. The keyring is this file's own (a private session bus and keyring daemon), so
// locking it touches no other file's secrets.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, test } from 'vitest';
import { fa } from '../../ui/src/i18n/fa';
import { freshFolder, openBrowser, startBackend, suiteSetup, traced, waitReady, type Backend, type Browser } from './harness';

let bus: ChildProcess | undefined;
let keyring: ChildProcess | undefined;
let busAddress = '';
let backend: Backend;
let browser: Browser;

const LOCKED = fa['err.keyringLockedChange'];

// A home of its own: the keyring daemon makes a fresh login keyring there. The bus starts in it too,
// so that a daemon it starts on demand never reaches the machine's own keyrings either.
const home = freshFolder('thb-e2e-keyring-');
const privateHome = (): NodeJS.ProcessEnv => ({
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_RUNTIME_DIR: join(home, 'run'),
  XDG_CONFIG_HOME: join(home, 'config'),
  NO_AT_BRIDGE: '1',
});

// A session bus of this file's own; its address once it listens.
function startBus(): Promise<string> {
  return new Promise((ok, fail) => {
    const env = { ...process.env, ...privateHome() };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    bus = child;
    let out = '';
    child.stdout!.on('data', (b: Buffer) => {
      out += b.toString();
      const line = out.split('\n')[0];
      if (out.includes('\n')) ok(line.trim());
    });
    child.once('exit', (code) => fail(new Error(`dbus-daemon ended (${code})`)));
  });
}

function onBus(extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

function dbusSend(dest: string, ...args: string[]): string {
  return execFileSync('dbus-send', ['--session', `--dest=${dest}`, '--type=method_call', '--print-reply', ...args], {
    env: onBus(),
    encoding: 'utf8',
  });
}

const secretService = (...args: string[]) => dbusSend('org.freedesktop.secrets', ...args);
// Asked of the bus itself, which starts nothing.
const keyringListens = () =>
  dbusSend('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets').includes('boolean true');
const loginLocked = () =>
  secretService('/org/freedesktop/secrets/collection/login', 'org.freedesktop.DBus.Properties.Get', 'string:org.freedesktop.Secret.Collection', 'string:Locked').includes('boolean true');

async function until(ready: () => boolean, what: string): Promise<void> {
  for (const end = Date.now() + 30000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    try {
      if (ready()) return;
    } catch {
      // not there yet
    }
  }
  throw new Error(`waited 30 s for ${what}`);
}

suiteSetup(async () => {
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  busAddress = await traced('session bus', startBus);
  await traced('keyring', async () => {
    // Opened with this password, which nobody is asked for again.
    keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env: onBus(privateHome()),
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    keyring.stdin!.end('thb-e2e-locked');
    await until(keyringListens, 'the keyring daemon to take its name on the bus');
    await until(() => !loginLocked(), 'the login keyring to be open');
  });
  backend = await startBackend({
    prepare(_tmp, env) {
      env.DBUS_SESSION_BUS_ADDRESS = busAddress;
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
    },
  });
  await traced('records with secrets', async () => {
    await backend.call('setting_set', { key: 'ui.lang', value: 'fa' });
    await backend.call('server_save', {
      input: { name: 'locked-srv', host: '127.0.0.1', port: 22, username: 'deploy', password: 'pw', authType: 'password', keyPath: null, passphrase: null, useSudo: false, sudoPassword: null, kind: 'vps', tags: [], color: '', notes: '', defaultPath: '/srv' },
    });
    for (const [name, apiKey] of [['with-key', 'sk-kept'], ['no-key', null]] as const) {
      await backend.call('ai_provider_save', {
        input: { name, kind: 'openai', baseUrl: 'http://127.0.0.1:9/v1', model: 'm', temperature: 0.2, maxTokens: 64, isDefault: false, options: {}, apiKey },
      });
    }
  });
  secretService('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login');
  if (!loginLocked()) throw new Error('the login keyring did not lock');
  browser = await openBrowser(backend.url);
  await waitReady(browser.page);
});

afterAll(async () => {
  await browser?.close();
  await backend?.stop();
  keyring?.kill();
  bus?.kill();
  rmSync(home, { recursive: true, force: true });
});

const toasts = () => browser.page.locator('[data-sonner-toast]').allInnerTexts();

describe('the Persian page with the keyring locked', () => {
  test('deleting a server says in Persian that the keyring is locked; the server stays', async () => {
    const { page } = browser;
    await page.click('.nav-item[data-page="servers"]');
    const card = page.locator('.srv-card', { has: page.locator('.pc-name', { hasText: 'locked-srv' }) });
    await card.locator('.srv-delete').click();
    await page.locator('.modal-foot .btn').last().click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual(LOCKED);
    expect((await toasts()).join('\n')).not.toMatch(/KEYRING|storage/);
    expect(await backend.call<unknown[]>('servers_list')).toHaveLength(1);
  });

  test('AI services: Persian badges, an edit dialog titled edit, a key save and a delete that name the locked keyring', async () => {
    const { page } = browser;
    await page.click('.nav-item[data-page="settings"]');
    await page.locator('[data-page-view="settings"] .tabs .tab').nth(1).click();
    const card = (name: string) => page.locator('.provider-card', { hasText: name });
    await card('no-key').waitFor();
    // A key the locked keyring holds cannot be read: the card may count it as none.
    expect([fa['set.ai.hasKey'], fa['set.ai.noKey']]).toContain(await card('with-key').locator('.badge').first().innerText());
    expect(await card('no-key').locator('.badge').first().innerText()).toBe(fa['set.ai.noKey']);
    expect(await page.locator('.set-ai').innerText()).not.toMatch(/no key|API key/);

    await card('with-key').locator('.provider-edit').click();
    expect(await page.locator('.modal .modal-title').innerText()).toBe(fa['set.ai.edit']);
    await page.fill('.modal .provider-key', 'sk-new');
    await page.locator('.modal .provider-save').click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual(`${fa['set.ai.savedWithoutKey']} — ${LOCKED}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });

    // The server's notice has gone first, so that the one seen next is the delete's.
    await expect.poll(toasts, { timeout: 60000 }).not.toContainEqual(LOCKED);
    await card('with-key').locator('.provider-delete').click();
    await page.locator('.modal-foot .btn').last().click();
    await expect.poll(toasts, { timeout: 30000 }).toContainEqual(LOCKED);
    expect((await toasts()).join('\n')).not.toMatch(/KEYRING|storage/);
    expect((await backend.call<{ name: string }[]>('ai_providers_list')).map((p) => p.name).sort()).toEqual(['no-key', 'with-key']);
  });
});
