import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

type Handler = (e: { event: string; payload: unknown }) => void;
const handlers = new Map<string, Set<Handler>>();
const invoke = vi.fn();

vi.mock('../bridge', () => ({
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

const { useJob, MAX_JOB_LINES } = await import('./useJob');
const { useLoader } = await import('./useLoader');

function emit(name: string, payload: unknown) {
  act(() => handlers.get(name)?.forEach((h) => h({ event: name, payload })));
}

beforeEach(() => {
  handlers.clear();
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
