import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { en } from '../../i18n/en';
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

describe('a Stop pressed before job_run has answered', () => {
  // The back end's answer to job_run is held back until `answer` is called; a job_cancel for a known
  // job ends it the way the runner does.
  async function holdBack() {
    let answer!: (id: string | Error) => void;
    const held = new Promise<string>((res, rej) => (answer = (v) => (v instanceof Error ? rej(v) : res(v))));
    fake = fakeTransport((c) => {
      if (c.name === 'job_run') return held;
      if (c.name === 'job_cancel') {
        setTimeout(() => fake.emit('job-exit', { jobId: c.args.jobId, code: null, cancelled: true }), 0);
        return true;
      }
      return null;
    });
    setTransport(fake.t);
    const view = render(<TasksTab project={project} tasks={tasks} />);
    fireEvent.change(input(), { target: { value: 'sleep 30' } });
    await act(async () => void fireEvent.keyDown(input(), { key: 'Enter' }));
    expect(fake.calls.filter((c) => c.name === 'job_run')).toHaveLength(1);
    return { answer, view };
  }
  const stop = () => act(() => void fireEvent.click(screen.getByText(en['common.stop'])));
  const cancels = () => fake.calls.filter((c) => c.name === 'job_cancel').map((c) => c.args);
  const consoleText = () => document.querySelector('.console')!.textContent;

  test('is sent once the id is known: the job ends and the console says stopped', async () => {
    const { answer } = await holdBack();
    stop();
    expect(cancels()).toEqual([]);
    await act(async () => answer('j1'));
    expect(cancels()).toEqual([{ jobId: 'j1' }]);
    await waitFor(() => expect(consoleText()).toBe('$ sleep 30\n■ stopped\n'));
    expect(screen.queryByText(en['common.stop'])).toBeNull();
    expect(runButton().disabled).toBe(false);
  });

  test('of a job_run that fails: nothing to stop, the failure is shown', async () => {
    const { answer } = await holdBack();
    stop();
    await act(async () => answer(new Error('cannot start: no such folder')));
    expect(cancels()).toEqual([]);
    expect(consoleText()).toBe('$ sleep 30\ncannot start: no such folder\n');
    expect(runButton().disabled).toBe(false);
  });

  test('is still sent when the page has gone by then; a page that just goes leaves its job running', async () => {
    const pressed = await holdBack();
    stop();
    pressed.view.unmount();
    await act(async () => pressed.answer('j1'));
    expect(cancels()).toEqual([{ jobId: 'j1' }]);

    fake.calls.length = 0;
    const left = await holdBack();
    left.view.unmount();
    await act(async () => left.answer('j2'));
    expect(cancels()).toEqual([]);
  });
});
