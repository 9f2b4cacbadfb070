import { describe, expect, it } from 'vitest';
import type { DeployConfig, DeployPlan } from '../../../api';
import { actionTarget, deploySettings, listFromText, matchTone, reviewDetail, reviewTitle, statusTone, withServer } from './model';

describe('service states and match tones', () => {
  it.each([
    ['active', 'ok'],
    ['active (running)', 'ok'],
    ['Online', 'ok'],
    ['running', 'ok'],
    ['config', 'info'],
    ['inactive (dead)', 'err'],
    ['exited', 'err'],
    ['errored', 'err'],
    ['stopped', 'err'],
    ['activating', 'plain'],
    ['', 'plain'],
    ['unknown', 'plain'],
  ])('%s reads %s', (status, tone) => expect(statusTone(status)).toBe(tone));

  it.each([
    ['confirmed', 'ok'],
    ['applied', 'ok'],
    ['deployed', 'ok'],
    ['missing', 'warn'],
    ['not_found', 'warn'],
    ['suggested', 'info'],
    ['', 'info'],
  ])('match %s is %s', (status, tone) => expect(matchTone(status)).toBe(tone));

  it('reloads web servers through their unit', () => {
    expect(actionTarget({ kind: 'nginx', target: '/etc/apache2/sites-enabled/a.conf', detail: 'apache' })).toEqual({ kind: 'systemd', target: 'apache2' });
    expect(actionTarget({ kind: 'nginx', target: '/etc/nginx/conf.d/a.conf', detail: 'nginx' })).toEqual({ kind: 'systemd', target: 'nginx' });
    expect(actionTarget({ kind: 'pm2', target: 'api', detail: '/srv/a.js' })).toEqual({ kind: 'pm2', target: 'api' });
  });
});

describe('deploy settings', () => {
  it('reads list fields trimmed, without empty lines', () => {
    expect(listFromText('  npm run build  \n\n\t\nnpm test\n')).toEqual(['npm run build', 'npm test']);
    expect(listFromText('')).toEqual([]);
  });

  it('starts from the pin and fills the remote path from the chosen server', () => {
    const fresh = deploySettings({ deploy: null, serverId: null, remotePath: '' });
    expect(fresh).toEqual({ serverId: '', remotePath: '', localSubdir: '', excludes: [], preLocal: [], postRemote: [], deleteExtra: false });
    expect(withServer(fresh, { id: 's1', defaultPath: '/var/www/' }, 'shop')).toMatchObject({ serverId: 's1', remotePath: '/var/www/shop' });
    const set = { ...fresh, remotePath: '/srv/keep' };
    expect(withServer(set, { id: 's1', defaultPath: '/var/www/' }, 'shop').remotePath).toBe('/srv/keep');
    expect(withServer(fresh, { id: 's1', defaultPath: '' }, 'shop').remotePath).toBe('');
  });
});

describe('deploy review', () => {
  const config: DeployConfig = {
    serverId: 's1',
    remotePath: '/var/www/shop',
    localSubdir: 'dist',
    excludes: [],
    preLocal: ['npm ci', 'npm run build'],
    postRemote: [],
    deleteExtra: true,
  };
  const plan: DeployPlan = {
    upload: Array.from({ length: 100 }, (_, i) => `u${i}`),
    delete: Array.from({ length: 90 }, (_, i) => `d${i}`),
    unchanged: 7,
    localRoot: '/p/shop/dist',
    remoteRoot: '/var/www/shop',
    uploadBytes: 4096,
  };

  it('names the target with the counts', () => {
    expect(reviewTitle({ name: 'web' }, config, plan)).toBe('web:/var/www/shop  ↑100  ✕90');
  });

  it('cuts uploads at 60 and deletions at 80 and joins the local sub-folder with "/"', () => {
    const lines = reviewDetail({ name: 'web', host: '10.0.0.1' }, '/p/shop', config, plan).split('\n');
    expect(lines.slice(0, 8)).toEqual([
      'Server: web (10.0.0.1)',
      'Remote folder: /var/www/shop',
      'Local folder: /p/shop/dist',
      'Delete files missing locally: yes',
      'Before (local): npm ci && npm run build',
      'After (on server): -',
      'Excludes: -',
      'Upload 100 files (4096 bytes), unchanged 7',
    ]);
    expect(lines[8].split(', ')).toHaveLength(60);
    expect(lines[8].endsWith('u59')).toBe(true);
    expect(lines[9].startsWith('DELETE on server (90): d0, ')).toBe(true);
    expect(lines[9].split(', ')).toHaveLength(80);
  });
});
