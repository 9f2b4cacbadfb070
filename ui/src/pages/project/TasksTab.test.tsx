import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, test } from 'vitest';
import type { Project } from '../../api';
import { setTransport } from '../../bridge';
import { useAppStore } from '../../stores/appStore';
import { fakeTransport } from '../../test/fakeTransport';
import { TasksTab } from './TasksTab';

const project = { id: 'p1', name: 'shop', path: '/w/shop' } as Project;
const tasks = [
  { group: 'npm', label: 'build', command: 'npm run build' },
  { group: 'git', label: 'status', command: 'git status' },
];

let fake: ReturnType<typeof fakeTransport>;
beforeEach(() => {
  useAppStore.setState({ lang: 'en' });
  fake = fakeTransport((c) => (c.name === 'job_run' ? 'j1' : c.name === 'job_cancel' ? true : null));
  setTransport(fake.t);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const input = () => screen.getByPlaceholderText(/./) as HTMLInputElement;
const runButton = () => document.querySelector('.task-run') as HTMLButtonElement;
const quick = () => [...document.querySelectorAll<HTMLButtonElement>('.task-btn')];

test('a custom command runs in the project without a label; everything waits for its end', async () => {
  render(<TasksTab project={project} tasks={tasks} />);
  expect(document.querySelectorAll('.task-group-name')[0].textContent).toBe('NPM');
  expect(runButton().disabled).toBe(true);
  fireEvent.change(input(), { target: { value: 'echo hi' } });
  await act(async () => {
    fireEvent.keyDown(input(), { key: 'Enter' });
  });
  expect(fake.calls.filter((c) => c.name === 'job_run').map((c) => c.args)).toEqual([{ command: 'echo hi', projectId: 'p1' }]);
  expect(input().value).toBe('echo hi');
  // a second command can be typed but not started
  fireEvent.change(input(), { target: { value: 'echo again' } });
  expect(runButton().disabled).toBe(true);
  expect(quick().every((b) => b.disabled)).toBe(true);
  await act(async () => {
    fireEvent.keyDown(input(), { key: 'Enter' });
  });
  expect(fake.calls.filter((c) => c.name === 'job_run')).toHaveLength(1);

  await act(async () => {
    fake.emit('job-output', { jobId: 'j1', data: 'hi\n', stream: 'stdout' });
    fake.emit('job-exit', { jobId: 'j1', code: 0, cancelled: false });
  });
  const text = document.querySelector('.console')!.textContent;
  expect(text).toBe('$ echo hi\nhi\n■ exit 0\n');
  expect(runButton().disabled).toBe(false);
  expect(quick().some((b) => b.disabled)).toBe(false);
});

test('a quick action runs with its label; its command is the hover title', async () => {
  render(<TasksTab project={project} tasks={tasks} />);
  const status = quick()[1];
  expect(status.title).toBe('git status');
  await act(async () => {
    fireEvent.click(status);
  });
  expect(fake.calls.find((c) => c.name === 'job_run')?.args).toEqual({ command: 'git status', projectId: 'p1', label: 'status' });
});
