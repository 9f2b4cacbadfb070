import { expect, test } from 'vitest';
import { remotePathOf } from './model';

test.each([
  [{ localSubdir: 'dist', remotePath: '/var/www/app/' }, 'dist/app.js', '/var/www/app/app.js'],
  [{ localSubdir: 'dist', remotePath: '/var/www/app' }, 'src/app.js', '/var/www/app/src/app.js'],
  // only a whole leading folder is taken off
  [{ localSubdir: 'dist', remotePath: '/srv' }, 'distx/a.js', '/srv/distx/a.js'],
  [{ localSubdir: '', remotePath: '/srv/' }, 'a/b.txt', '/srv/a/b.txt'],
])('remote path of %j for %s', (deploy, local, remote) => {
  expect(remotePathOf(deploy, local)).toBe(remote);
});
