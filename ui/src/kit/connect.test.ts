import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { setTransport } from '../bridge';
import { useAppStore } from '../stores/appStore';
import { fakeTransport } from '../test/fakeTransport';
import { connectWithTrust, hostKeyFingerprint } from './connect';

describe('connectWithTrust', () => {
  beforeEach(() => useAppStore.setState({ lang: 'en' }));
  afterEach(() => setTransport(null));
  const fp = 'SHA256:' + 'b'.repeat(43);

  test('takes the fingerprint between the first and second "::", trimmed', () => {
    expect(hostKeyFingerprint(`HOSTKEY_UNKNOWN:: ${fp} `)).toBe(fp);
    expect(hostKeyFingerprint(`SSH: HOSTKEY_MISMATCH::${fp}::extra`)).toBe(fp);
  });

  test('refusing ends with the translated "stopped" text and sends no trust', async () => {
    const fake = fakeTransport((c) => {
      if (c.name === 'server_connect') throw `HOSTKEY_MISMATCH::${fp}`;
      return null;
    });
    setTransport(fake.t);
    const asked: { message: string; danger?: boolean }[] = [];
    const err = await connectWithTrust('s1', async (message, o) => {
      asked.push({ message, danger: o.danger });
      return false;
    }).catch((e: unknown) => e);
    expect((err as Error).message).toBe('Stopped');
    expect(fake.calls.map((c) => c.name)).toEqual(['server_connect']);
    expect(asked[0].danger).toBe(true);
    expect(asked[0].message.endsWith(`:\n${fp}`)).toBe(true);
  });

  test('accepting trusts the key and connects once more; a second key failure is not asked again', async () => {
    let connects = 0;
    const fake = fakeTransport((c) => {
      if (c.name === 'server_connect') {
        connects++;
        throw `HOSTKEY_UNKNOWN::${fp}`;
      }
      return null;
    });
    setTransport(fake.t);
    let asks = 0;
    await expect(
      connectWithTrust('s1', async () => {
        asks++;
        return true;
      }),
    ).rejects.toBe(`HOSTKEY_UNKNOWN::${fp}`);
    expect(asks).toBe(1);
    expect(connects).toBe(2);
    expect(fake.calls[1]).toEqual({ name: 'server_trust', args: { id: 's1', fingerprint: fp } });
  });

  test('other failures pass through without a question', async () => {
    setTransport(
      fakeTransport(() => {
        throw 'SSH: AUTH_FAILED';
      }).t,
    );
    await expect(connectWithTrust('s1', async () => true)).rejects.toBe('SSH: AUTH_FAILED');
  });
});
