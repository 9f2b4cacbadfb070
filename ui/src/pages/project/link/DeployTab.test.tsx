import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, expect, test } from 'vitest';
import type { DeployRecord, Project, Server } from '../../../api';
import { setTransport } from '../../../bridge';
import { en } from '../../../i18n/en';
import { fa } from '../../../i18n/fa';
import { DialogHost } from '../../../kit';
import { useAppStore } from '../../../stores/appStore';
import { fakeTransport } from '../../../test/fakeTransport';
import { DeploySummary, DeployTab } from './DeployTab';

afterEach(() => {
  cleanup();
  setTransport(null);
});

test.each([
  ['en', 'This file changed every time it was read for sending'],
  ['fa', 'این فایل هر بار که برای ارسال خوانده شد تغییر کرد'],
] as const)('a failed run stopped by a coded error reads as its message in the page language (%s)', (lang, words) => {
  useAppStore.setState({ lang });
  const { container } = render(<DeploySummary text="FILE_KEEPS_CHANGING::logs/app.log" failed />);
  expect(container.textContent).toContain(words);
  expect(container.textContent).toContain('logs/app.log');
  expect(container.textContent).not.toContain('FILE_KEEPS_CHANGING');
  cleanup();
  // A code behind the prefix of the layer that failed reads the same.
  const refused = render(<DeploySummary text="SSH: NO_REMOTE_COMMANDS::This account is currently not available." failed />);
  expect(refused.container.textContent).toContain(useAppStore.getState().lang === 'en' ? en['err.NO_REMOTE_COMMANDS'] : fa['err.NO_REMOTE_COMMANDS']);
  expect(refused.container.textContent).toContain('This account is currently not available.');
  expect(refused.container.textContent).not.toContain('SSH: ');
  cleanup();
  // A run that went well keeps its summary as the back end wrote it.
  const ok = render(<DeploySummary text="3 uploaded, 0 deleted, 5 unchanged" failed={false} />);
  expect(ok.container.textContent).toBe('3 uploaded, 0 deleted, 5 unchanged');
});

test.each([
  ['en', en],
  ['fa', fa],
] as const)('a run that stops at a file that keeps changing ends its live log with the page message naming it (%s)', async (lang, words) => {
  useAppStore.setState({ lang });
  const file = 'logs/app-2.log';
  const summary = `FILE_KEEPS_CHANGING::${file}`;
  const record: DeployRecord = { id: 'd1', projectId: 'p1', serverId: 's1', ts: '2026-01-01T00:00:00Z', status: 'failed', summary, log: `↑ ${file}\n` };
  let ended = false;
  const fake = fakeTransport((c) => {
    if (c.name === 'deploy_run') return 'd1';
    if (c.name === 'deploys_list') return ended ? [record] : [];
    if (c.name === 'settings_all') return {};
    return null;
  });
  setTransport(fake.t);
  const project = {
    id: 'p1',
    name: 'shop',
    path: '/w/shop',
    deploy: { serverId: 's1', remotePath: '/srv/shop', localSubdir: '', excludes: [], preLocal: [], postRemote: [], deleteExtra: false },
  } as unknown as Project;
  const server = { id: 's1', name: 'web', defaultPath: '/srv' } as Server;
  render(
    <>
      <DeployTab project={project} servers={[server]} reload={() => {}} />
      <DialogHost />
    </>,
  );
  await act(async () => fireEvent.click(document.querySelector('[data-action="deploy"]')!));
  await act(async () => fireEvent.click([...document.querySelectorAll('.modal-foot .btn')].at(-1)!));
  await waitFor(() => expect(fake.calls.some((c) => c.name === 'deploy_run')).toBe(true));
  await act(async () => {
    fake.emit('deploy-progress', { deployId: 'd1', phase: 'upload', message: file, current: 1, total: 1 });
    ended = true;
    fake.emit('deploy-progress', { deployId: 'd1', phase: 'failed', message: summary, current: 0, total: 0 });
  });
  const message = `${words['err.FILE_KEEPS_CHANGING']} — ${file}`;
  const liveLines = () => document.querySelector('.deploy-log')!.textContent!.split('\n');
  await waitFor(() => expect(document.querySelector('.deploy-record')).not.toBeNull());
  expect(liveLines().at(-1)).toBe(message);
  expect(liveLines()).toEqual([`↑ ${file}`, message]);
  // The history's summary reads the same; the file name in it is one left-to-right piece.
  const history = document.querySelector('.deploy-record .deploy-summary')!;
  expect(history.textContent).toBe(message);
  const name = history.querySelector('.whole-name bdi[dir="ltr"]');
  expect(name?.textContent).toBe(file);
});
