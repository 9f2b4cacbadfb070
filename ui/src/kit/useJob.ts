import { useCallback, useRef, useState } from 'react';
import { api, errorMessage, type ActivityEntry, type JobExit, type JobOutput } from '../api';
import { invoke } from '../bridge';
import { translateNow } from '../i18n';
import { toast } from './toast';
import { useEvent, useResync } from './useEvent';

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

// The newest entries of the activity log that are read for a job's end.
const LOG_READ = 200;

// A job's end as the activity log tells it ("■ <label>: exit <code>" or "■ <label>: stopped", the
// command as its details), for a job whose "job-exit" was lost. The entries are newest first: past
// the job's own start ("▶ <label>: <command>") an end is an earlier run's. Null while it runs.
export function jobEndInLog(entries: ActivityEntry[], command: string, label: string): Pick<JobExit, 'code' | 'cancelled'> | null {
  const start = `▶ ${label}: ${command}`;
  const end = `■ ${label}: `;
  for (const e of entries) {
    if (e.category !== 'tools') continue;
    if (e.message === start) return null;
    if (e.details !== command || !e.message.startsWith(end)) continue;
    const rest = e.message.slice(end.length);
    if (rest === 'stopped') return { code: null, cancelled: true };
    const code = /^exit (-?\d+)$/.exec(rest);
    if (code) return { code: Number(code[1]), cancelled: false };
  }
  return null;
}

function sendCancel(jobId: string): void {
  invoke('job_cancel', { jobId }).catch(() => {});
}

export function useJob(): Job {
  const [lines, setLines] = useState<JobLine[]>([]);
  const [running, setRunning] = useState(false);
  const [code, setCode] = useState<number | null | undefined>(undefined);
  const jobId = useRef<string | null>(null);
  // What the running job was started with, to find its end in the activity log.
  const started = useRef({ command: '', label: 'command' });

  // Events that arrive while `job_run` has not answered yet: a quick job may print (and even end)
  // before its id is known here, and those lines must not be lost.
  const pending = useRef<{ name: string; payload: OutputPayload | ExitPayload }[] | null>(null);
  // A Stop pressed in that same moment: the Stop button shows as soon as the job starts on the page,
  // so it is kept and sent once the id is known. It is sent even when the page has gone by then,
  // since the user asked for it; a job whose page just goes away without a Stop runs on.
  const stopAsked = useRef(false);

  const apply = useCallback((name: string, payload: OutputPayload | ExitPayload) => {
    if (name === 'job-output') {
      const p = payload as OutputPayload;
      setLines((prev) => [...prev.slice(-MAX_JOB_LINES), { text: p.data, kind: p.stream === 'stderr' ? 'err' : 'out' }]);
    } else {
      const p = payload as ExitPayload;
      // Ended: a second word of its end (the log's, then the event's) is not taken.
      jobId.current = null;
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

  // Output lost while the event feed was down cannot be asked for again: the console says so. An end
  // that was lost is read from the activity log.
  useResync(() => {
    const id = jobId.current;
    if (id === null) return;
    setLines((prev) => [...prev, { text: `${translateNow('conn.gap')}\n`, kind: 'meta' }]);
    const { command, label } = started.current;
    api.activityList(LOG_READ, 'tools').then(
      (entries) => {
        const end = jobEndInLog(Array.isArray(entries) ? entries : [], command, label);
        if (end && jobId.current === id) apply('job-exit', { jobId: id, ...end });
      },
      () => {},
    );
  });

  const run = useCallback(
    async (command: string, projectId?: string | null, label?: string) => {
      setLines((prev) => [...prev, { text: `$ ${command}\n`, kind: 'meta' }]);
      setRunning(true);
      setCode(undefined);
      jobId.current = null;
      pending.current = [];
      stopAsked.current = false;
      started.current = { command, label: label ?? 'command' };
      const args: Record<string, unknown> = { command, projectId: projectId ?? null };
      if (label !== undefined) args.label = label;
      try {
        const id = await invoke<string>('job_run', args);
        jobId.current = id;
        const early = pending.current ?? [];
        pending.current = null;
        for (const ev of early) if (ev.payload.jobId === id) apply(ev.name, ev.payload);
        // Unless it has already ended among the events that beat its id.
        if (stopAsked.current && jobId.current === id) sendCancel(id);
        stopAsked.current = false;
      } catch (e) {
        // Nothing started: there is nothing to stop, and the failure is what the console shows.
        pending.current = null;
        stopAsked.current = false;
        setRunning(false);
        toast.err(e);
        setLines((prev) => [...prev, { text: `${errorMessage(e)}\n`, kind: 'err' }]);
      }
    },
    [apply],
  );

  const cancel = useCallback(() => {
    if (jobId.current) sendCancel(jobId.current);
    else if (pending.current) stopAsked.current = true;
  }, []);

  const clear = useCallback(() => setLines([]), []);

  return { lines, running, code, run, cancel, clear };
}
