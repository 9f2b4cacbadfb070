import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { en } from '../../../i18n/en';
import { useAppStore } from '../../../stores/appStore';

const calls: { name: string; args: unknown }[] = [];
let settings: Record<string, string> = {};
let review: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
let settingsLate: ((v: unknown) => void) | null = null;

vi.mock('../../../bridge', () => ({
  onResync: () => () => {},
  invoke: (name: string, args: unknown) => {
    calls.push({ name, args });
    if (name === 'settings_all') return settingsLate === null ? Promise.resolve(settings) : new Promise((r) => (settingsLate = r));
    if (name === 'ai_review') return new Promise((resolve, reject) => (review = { resolve, reject }));
    return Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
}));

const { useExecMode } = await import('./ExecMode');

let answers: boolean[] = [];

function Probe() {
  const exec = useExecMode('p1');
  return (
    <>
      <span className="mode">{exec.mode}</span>
      <button type="button" className="ask" onClick={() => exec.guard('command', 'rm -rf build', 'detail').then((v) => answers.push(v))} />
      <button type="button" className="choose-ai" onClick={() => exec.setMode('ai')} />
      {exec.modal}
    </>
  );
}

beforeEach(() => {
  calls.length = 0;
  answers = [];
  review = null;
  settingsLate = null;
  useAppStore.setState({ lang: 'en' });
});
afterEach(() => {
  cleanup();
  useAppStore.setState({ lang: 'fa' });
});

async function start(stored: Record<string, string>) {
  settings = stored;
  const view = render(<Probe />);
  await act(async () => {});
  await act(async () => fireEvent.click(view.container.querySelector('.ask')!));
  return view;
}

test('in manual mode a command runs without a dialog or a review', async () => {
  await start({});
  expect(answers).toEqual([true]);
  expect(document.querySelector('.modal')).toBeNull();
  expect(calls.map((c) => c.name)).toEqual(['settings_all']);
});

test('a mode chosen before the stored one arrives is kept', async () => {
  settingsLate = () => {};
  const view = render(<Probe />);
  await act(async () => fireEvent.click(view.container.querySelector('.choose-ai')!));
  await act(async () => settingsLate!({}));
  expect(view.container.querySelector('.mode')?.textContent).toBe('ai');
});

test('a review that arrives after Cancel neither changes the answer nor opens the dialog again', async () => {
  await start({ 'exec.mode.p1': 'ai' });
  expect(calls.at(-1)).toEqual({ name: 'ai_review', args: { projectId: 'p1', action: 'command', detail: 'detail' } });
  expect(document.querySelector('.exec-review-loading')).not.toBeNull();
  expect((document.querySelector('.review-run') as HTMLButtonElement).disabled).toBe(true);
  await act(async () => fireEvent.click(document.querySelector('.review-cancel')!));
  expect(answers).toEqual([false]);
  await act(async () => review!.resolve({ verdict: 'safe', summary: 'fine', risks: [], suggestion: '', provider: 'x' }));
  await act(async () => new Promise((r) => setTimeout(r, 300)));
  // The dialog's closing animation can outlast the pause on a busy machine: wait for it to go.
  await waitFor(() => expect(document.querySelector('.modal')).toBeNull(), { timeout: 3000 });
  expect(answers).toEqual([false]);
});

test('a failed review shows the raw error and leaves a danger "Run anyway" enabled', async () => {
  await start({ 'exec.mode.p1': 'ai' });
  await act(async () => review!.reject('NO_AI_PROVIDER'));
  expect(document.querySelector('.exec-verdict.err')?.textContent).toContain(en['exec.reviewFailed']);
  expect(document.querySelector('.review-error')?.textContent).toBe('NO_AI_PROVIDER');
  const run = document.querySelector('.review-run') as HTMLButtonElement;
  expect([run.disabled, run.classList.contains('danger'), run.textContent]).toEqual([false, true, en['exec.runAnyway']]);
  await act(async () => fireEvent.click(run));
  expect(answers).toEqual([true]);
});

test('a caution verdict is drawn in warning colours with "Run anyway" on a primary button', async () => {
  await start({ 'exec.mode.p1': 'ai' });
  await act(async () => review!.resolve({ verdict: 'caution', summary: 'Deletes the build', risks: ['lost output'], suggestion: 'keep a copy', provider: 'Local' }));
  const box = document.querySelector('.exec-verdict')!;
  expect(box.classList.contains('warn')).toBe(true);
  expect(box.textContent).toContain('lost output');
  expect(box.textContent).toContain(`${en['exec.suggestion']}: keep a copy`);
  const run = document.querySelector('.review-run') as HTMLButtonElement;
  expect([run.classList.contains('primary'), run.textContent]).toEqual([true, en['exec.runAnyway']]);
});
