import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, expect, test } from 'vitest';
import type { Project } from '../../api';
import { FileLinkDialog } from './FilesTab';

afterEach(cleanup);

const project = (id: string, remotePath = '') => ({ id, name: id, deploy: remotePath ? { remotePath, localSubdir: '' } : null }) as unknown as Project;
const field = (name: string) => document.querySelector<HTMLInputElement | HTMLSelectElement>(`.modal [data-field="${name}"]`)!;

test('a project list that comes after the dialog opened proposes only what the user has not set', async () => {
  const applied: { projectId: string; path: string }[] = [];
  const dialog = (projects: Project[]) => (
    <FileLinkDialog remotePath="/srv/app/conf/a.txt" projects={projects} onClose={() => {}} onApply={(l) => applied.push(l)} />
  );
  const view = render(dialog([]));
  await act(async () => {});
  expect(field('localPath').value).toBe('a.txt');
  fireEvent.change(field('localPath'), { target: { value: 'mirror.txt' } });

  // The list arrives late: the project is proposed, the typed path stays.
  view.rerender(dialog([project('p1', '/srv/app')]));
  await act(async () => {});
  expect(field('project').value).toBe('p1');
  expect(field('localPath').value).toBe('mirror.txt');

  // A project the user chose stays too when the list changes again.
  view.rerender(dialog([project('p1', '/srv/app'), project('p2')]));
  await act(async () => {});
  fireEvent.change(field('project'), { target: { value: 'p2' } });
  view.rerender(dialog([project('p0', '/srv/app'), project('p1', '/srv/app'), project('p2')]));
  await act(async () => {});
  expect(field('project').value).toBe('p2');
  fireEvent.click(document.querySelector('.modal .rfiles-apply')!);
  expect(applied).toEqual([{ projectId: 'p2', path: 'mirror.txt' }]);
});
