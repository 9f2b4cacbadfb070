import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ActivityEntry } from '../api';

type Handler = (e: { event: string; payload: unknown }) => void;
const handlers = new Map<string, Set<Handler>>();
const invoke = vi.fn();
const resyncs = new Set<() => void>();

vi.mock('../bridge', () => ({
  onResync: (cb: () => void) => {
    resyncs.add(cb);
    return () => resyncs.delete(cb);
  },
  invoke: (name: string, args: unknown) => invoke(name, args),
  listen: (name: string, h: Handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name)!.add(h);
    return Promise.resolve(() => handlers.get(name)!.delete(h));
  },
}));
vi.mock('./toast', () => ({
  toast: { err: vi.fn(), ok: vi.fn(), info: vi.fn(), warn: vi.fn() },
}));

const { useJob, jobEndInLog, MAX_JOB_LINES } = await import('./useJob');
const { useLoader } = await import('./useLoader');

function emit(name: string, payload: unknown) {
  act(() => handlers.get(name)?.forEach((h) => h({ event: name, payload })));
}

beforeEach(() => {
  handlers.clear();
  resyncs.clear();
  invoke.mockReset();
});
afterEach(() => vi.useRealTimers());

describe('useJob', () => {
  test('keeps only its own job, caps the lines and ends with the exit line', async () => {
    invoke.mockResolvedValue('job-1');
    const { result } = renderHook(() => useJob());
    await waitFor(() => expect(handlers.get('job-exit')?.size).toBe(1));
    await act(() => result.current.run('npm test', 'p1'));
    expect(invoke).toHaveBeenCalledWith('job_run', { command: 'npm test', projectId: 'p1' });
    expect(result.current.lines[0]).toEqual({ text: '$ npm test\n', kind: 'meta' });
    emit('job-output', { jobId: 'other', data: 'foreign\n', stream: 'stdout' });
    for (let i = 0; i < MAX_JOB_LINES + 10; i++) emit('job-output', { jobId: 'job-1', data: `${i}\n`, stream: i % 2 ? 'stderr' : 'stdout' });
    expect(result.current.lines.length).toBe(MAX_JOB_LINES + 1);
    expect(result.current.lines.some((l) => l.text === 'foreign\n')).toBe(false);
    expect(result.current.lines.at(-1)).toEqual({ text: `${MAX_JOB_LINES + 9}\n`, kind: 'err' });
    emit('job-exit', { jobId: 'job-1', code: 0, cancelled: false });
    expect(result.current.running).toBe(false);
    expect(result.current.code).toBe(0);
    expect(result.current.lines.at(-1)).toEqual({ text: '■ exit 0\n', kind: 'ok' });
  });

  test('a cancelled job ends with "stopped" in red; output that beats the job id is kept', async () => {
    let answer!: (id: string) => void;
    invoke.mockImplementation((name: string) => (name === 'job_run' ? new Promise((r) => (answer = r)) : Promise.resolve(null)));
    const { result } = renderHook(() => useJob());
    await waitFor(() => expect(handlers.get('job-output')?.size).toBe(1));
    let running!: Promise<void>;
    act(() => void (running = result.current.run('sleep 9')));
    emit('job-output', { jobId: 'j2', data: 'early\n', stream: 'stdout' });
    emit('job-output', { jobId: 'old', data: 'stale\n', stream: 'stdout' });
    await act(async () => {
      answer('j2');
      await running;
    });
    expect(invoke).toHaveBeenCalledWith('job_run', { command: 'sleep 9', projectId: null });
    expect(result.current.lines.map((l) => l.text)).toEqual(['$ sleep 9\n', 'early\n']);
    act(() => result.current.cancel());
    expect(invoke).toHaveBeenCalledWith('job_cancel', { jobId: 'j2' });
    emit('job-exit', { jobId: 'j2', code: null, cancelled: true });
    expect(result.current.code).toBeNull();
    expect(result.current.lines.at(-1)).toEqual({ text: '■ stopped\n', kind: 'err' });
    act(() => result.current.clear());
    expect(result.current.lines).toEqual([]);
    expect(result.current.code).toBeNull();
  });

  test('a failed job_run stops running and prints the failure', async () => {
    invoke.mockRejectedValue('NO_COMMAND');
    const { result } = renderHook(() => useJob());
    await act(() => result.current.run('x', null, 'lbl'));
    expect(invoke).toHaveBeenCalledWith('job_run', { command: 'x', projectId: null, label: 'lbl' });
    expect(result.current.running).toBe(false);
    expect(result.current.lines.at(-1)).toEqual({ text: 'NO_COMMAND\n', kind: 'err' });
  });
});

describe('a job whose end was lost while the event feed was down', () => {
  const at = (id: number, message: string, details: string, category = 'tools'): ActivityEntry => ({ id, ts: '', level: 'info', category, message, details });

  test.each([
    ['its end, newer than its start', [at(3, '■ build: exit 2', 'make'), at(2, '▶ build: make', '/p')], { code: 2, cancelled: false }],
    ['a stop', [at(3, '■ build: stopped', 'make'), at(2, '▶ build: make', '/p')], { code: null, cancelled: true }],
    ['still running: only an earlier run ended', [at(3, '▶ build: make', '/p'), at(2, '■ build: exit 0', 'make')], null],
    ['another label or command, or another category', [at(5, '■ test: exit 0', 'make'), at(4, '■ build: exit 0', 'make all'), at(3, '■ build: exit 0', 'make', 'deploy'), at(2, '▶ build: make', '/p')], null],
  ])('%s', (_, entries, want) => expect(jobEndInLog(entries, 'make', 'build')).toEqual(want));

  test('the console notes the gap, and the end read from the log is taken once', async () => {
    invoke.mockImplementation((name: string) =>
      Promise.resolve(name === 'job_run' ? 'j1' : name === 'activity_list' ? [at(9, '■ command: exit 1', 'make'), at(8, '▶ command: make', '/p')] : null),
    );
    const { result } = renderHook(() => useJob());
    await waitFor(() => expect(resyncs.size).toBe(1));
    // Nothing runs: nothing to say.
    await act(async () => resyncs.forEach((cb) => cb()));
    expect(result.current.lines).toEqual([]);
    await act(() => result.current.run('make', 'p1'));
    await act(async () => resyncs.forEach((cb) => cb()));
    expect(invoke).toHaveBeenCalledWith('activity_list', { limit: 200, category: 'tools' });
    expect(result.current.running).toBe(false);
    expect(result.current.code).toBe(1);
    emit('job-exit', { jobId: 'j1', code: 1, cancelled: false });
    expect(result.current.lines.map((l) => l.kind)).toEqual(['meta', 'meta', 'err']);
    expect(result.current.lines[1].text).toMatch(/^\[.+\]\n$/);
    expect(result.current.lines[2].text).toBe('■ exit 1\n');
  });
});

describe('useLoader', () => {
  test('an older run finishing late is dropped; a failure keeps the previous data', async () => {
    const gates: ((v: string) => void)[] = [];
    const fails: ((e: unknown) => void)[] = [];
    const load = vi.fn(() => new Promise<string>((res, rej) => (gates.push(res), fails.push(rej))));
    const { result, rerender } = renderHook(({ k }) => useLoader(load, [k]), { initialProps: { k: 1 } });
    expect(result.current.loading).toBe(true);
    rerender({ k: 2 });
    await act(async () => gates[1]('new'));
    await act(async () => gates[0]('old'));
    expect(result.current.data).toBe('new');
    expect(result.current.loading).toBe(false);
    act(() => result.current.reload());
    expect(result.current.loading).toBe(true);
    expect(result.current.data).toBe('new');
    await act(async () => fails[2]('boom'));
    expect(result.current.error).toBe('boom');
    expect(result.current.data).toBe('new');
  });
});
