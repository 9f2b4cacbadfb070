import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { Project } from '../../api';
import { useAppStore } from '../../stores/appStore';
import { FileLinkDialog } from './FilesTab';

beforeEach(() => useAppStore.setState({ lang: 'en' }));
afterEach(cleanup);

const project = (id: string, remotePath = ''): Project => ({ id, name: id, deploy: remotePath ? { remotePath } : null }) as unknown as Project;
const fields = () => ({
  project: document.querySelector<HTMLSelectElement>('[data-field="project"]')!,
  path: document.querySelector<HTMLInputElement>('[data-field="localPath"]')!,
});

describe('linking a remote file to a project file', () => {
  test('the proposal fills the fields; a list that arrives later proposes again only what the user left alone', () => {
    const applied: { projectId: string; path: string }[] = [];
    const dialog = (projects: Project[]) => (
      <FileLinkDialog remotePath="/srv/app/conf/a.txt" projects={projects} onClose={() => {}} onApply={(l) => applied.push(l)} />
    );
    // the projects are there when the dialog opens: the one deployed there, and the path beneath it
    const { unmount } = render(dialog([project('p1'), project('p2', '/srv/app')]));
    expect([fields().project.value, fields().path.value]).toEqual(['p2', 'conf/a.txt']);
    unmount();

    // opened before the list came: the path typed meanwhile stays, the project is proposed
    const later = render(dialog([]));
    expect(fields().path.value).toBe('a.txt');
    fireEvent.change(fields().path, { target: { value: 'mirror.txt' } });
    later.rerender(dialog([project('p1'), project('p2', '/srv/app')]));
    expect([fields().project.value, fields().path.value]).toEqual(['p2', 'mirror.txt']);

    // a project the user chose stays too when the list changes again, and both are what is applied
    fireEvent.change(fields().project, { target: { value: 'p1' } });
    later.rerender(dialog([project('p0', '/srv/app'), project('p1'), project('p2', '/srv/app')]));
    expect(fields().project.value).toBe('p1');
    fireEvent.click(document.querySelector('.rfiles-apply')!);
    expect(applied).toEqual([{ projectId: 'p1', path: 'mirror.txt' }]);
  });
});
