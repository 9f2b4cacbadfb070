import { useCallback, useRef, useState } from 'react';
import { errorMessage, type JobExit, type JobOutput } from '../api';
import { invoke } from '../bridge';
import { toast } from './toast';
import { useEvent } from './useEvent';

export type JobLineKind = 'out' | 'err' | 'meta' | 'ok';
export interface JobLine {
  text: string;
  kind: JobLineKind;
}

export const MAX_JOB_LINES = 4000;

export interface Job {
  lines: JobLine[];
  running: boolean;
  code: number | null | undefined;
  run: (command: string, projectId?: string | null, label?: string) => Promise<void>;
  cancel: () => void;
  clear: () => void;
}

type OutputPayload = JobOutput;
type ExitPayload = JobExit;

export function useJob(): Job {
  const [lines, setLines] = useState<JobLine[]>([]);
  const [running, setRunning] = useState(false);
  const [code, setCode] = useState<number | null | undefined>(undefined);
  const jobId = useRef<string | null>(null);

  // Events that arrive while `job_run` has not answered yet: a quick job may print (and even end)
  // before its id is known here, and those lines must not be lost.
  const pending = useRef<{ name: string; payload: OutputPayload | ExitPayload }[] | null>(null);

  const apply = useCallback((name: string, payload: OutputPayload | ExitPayload) => {
    if (name === 'job-output') {
      const p = payload as OutputPayload;
      setLines((prev) => [...prev.slice(-MAX_JOB_LINES), { text: p.data, kind: p.stream === 'stderr' ? 'err' : 'out' }]);
    } else {
      const p = payload as ExitPayload;
      setRunning(false);
      setCode(p.code);
      const text = p.cancelled ? '■ stopped\n' : `■ exit ${p.code}\n`;
      setLines((prev) => [...prev, { text, kind: p.code === 0 ? 'ok' : 'err' }]);
    }
  }, []);

  const route = (name: string, p: OutputPayload | ExitPayload) => {
    if (!p || typeof p !== 'object') return;
    if (jobId.current !== null) {
      if (p.jobId === jobId.current) apply(name, p);
    } else if (pending.current && pending.current.length < MAX_JOB_LINES) {
      pending.current.push({ name, payload: p });
    }
  };
  useEvent('job-output', (p) => route('job-output', p));
  useEvent('job-exit', (p) => route('job-exit', p));

  const run = useCallback(
    async (command: string, projectId?: string | null, label?: string) => {
      setLines((prev) => [...prev, { text: `$ ${command}\n`, kind: 'meta' }]);
      setRunning(true);
      setCode(undefined);
      jobId.current = null;
      pending.current = [];
      const args: Record<string, unknown> = { command, projectId: projectId ?? null };
      if (label !== undefined) args.label = label;
      try {
        const id = await invoke<string>('job_run', args);
        jobId.current = id;
        const early = pending.current ?? [];
        pending.current = null;
        for (const ev of early) if (ev.payload.jobId === id) apply(ev.name, ev.payload);
      } catch (e) {
        pending.current = null;
        setRunning(false);
        toast.err(e);
        setLines((prev) => [...prev, { text: `${errorMessage(e)}\n`, kind: 'err' }]);
      }
    },
    [apply],
  );

  const cancel = useCallback(() => {
    if (jobId.current) invoke('job_cancel', { jobId: jobId.current }).catch(() => {});
  }, []);

  const clear = useCallback(() => setLines([]), []);

  return { lines, running, code, run, cancel, clear };
}
