import { describe, expect, test } from 'vitest';
import type { Server } from '../../api';
import { savedWithoutSecret } from '../../api/errors';
import { formFor, portFrom, saveInput, serverDefaults, showsRoot } from './model';

const stored: Server = {
  id: 's1',
  name: 'web',
  host: '10.0.0.5',
  port: 2222,
  username: 'deploy',
  authType: 'key',
  keyPath: '/home/me/.ssh/id_ed25519',
  useSudo: true,
  hostFingerprint: 'SHA256:abc',
  kind: 'cloud',
  tags: ['prod'],
  color: '#ff0000',
  notes: 'main',
  defaultPath: '/srv/app',
  createdAt: '2026-01-01T00:00:00Z',
  hasPassword: true,
  hasPassphrase: true,
  hasSudoPassword: true,
};

describe('server form', () => {
  test('a new form starts from the defaults with no secret set', () => {
    const f = formFor(null);
    expect(f).toMatchObject({ name: '', host: '', port: 22, username: 'root', authType: 'password', useSudo: false, kind: 'vps', tags: [] });
    expect([f.keyPath, f.color, f.notes, f.defaultPath]).toEqual(['', '', '', '/var/www']);
    expect([f.password, f.passphrase, f.sudoPassword]).toEqual([null, null, null]);
    // the defaults themselves are never shared with a form
    expect(formFor(null).tags).not.toBe(serverDefaults.tags);
  });

  test('editing keeps the stored fields, passes tags and colour through and types no secret', () => {
    const f = formFor(stored);
    expect(f).toMatchObject({ id: 's1', port: 2222, authType: 'key', tags: ['prod'], color: '#ff0000', defaultPath: '/srv/app' });
    expect([f.password, f.passphrase, f.sudoPassword]).toEqual([null, null, null]);
    // what the back end derives itself is not sent back
    for (const k of ['hostFingerprint', 'createdAt', 'hasPassword', 'hasPassphrase', 'hasSudoPassword']) expect(f).not.toHaveProperty(k);
  });

  test.each([
    ['', 22],
    ['abc', 22],
    ['0', 22],
    ['-5', 22],
    ['2222', 2222],
    ['65535', 65535],
  ])('port field %j → %d', (text, port) => {
    expect(portFrom(text)).toBe(port);
  });

  test.each([
    ['  box  ', 'h.example', 'box'],
    ['', ' h.example ', 'h.example'],
    ['   ', '10.0.0.1', '10.0.0.1'],
  ])('name %j with host %j saves as %j', (name, host, saved) => {
    const input = saveInput({ ...formFor(null), name, host });
    expect(input.name).toBe(saved);
  });

  test('a secret typed and deleted again is sent as an empty text, an untouched one as null', () => {
    const typedThenCleared = { ...formFor(stored), password: '' };
    expect(saveInput(typedThenCleared).password).toBe('');
    expect(saveInput(formFor(stored)).password).toBeNull();
  });

  test.each([
    [{ useSudo: false, username: 'root' }, true],
    [{ useSudo: true, username: 'deploy' }, true],
    [{ useSudo: false, username: 'deploy' }, false],
  ])('root badge for %j: %s', (s, shown) => {
    expect(showsRoot(s)).toBe(shown);
  });

  test.each([
    ['SAVED_WITHOUT_SECRET::3f2a::KEYRING_UNAVAILABLE::Cannot autolaunch D-Bus', { id: '3f2a', cause: 'KEYRING_UNAVAILABLE::Cannot autolaunch D-Bus' }],
    ['Error: SAVED_WITHOUT_SECRET::my-id::KEYRING: locked', { id: 'my-id', cause: 'KEYRING: locked' }],
    ['SAVED_WITHOUT_SECRET::only-id', { id: 'only-id', cause: '' }],
    ['KEYRING: Cannot create an item in a locked collection', null],
    ['INVALID_HOST', null],
  ])('a failed save %j names the stored record', (text, want) => {
    expect(savedWithoutSecret(text)).toEqual(want);
  });
});
