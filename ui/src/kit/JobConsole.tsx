import { useEffect, useRef } from 'react';
import { useTranslate } from '../i18n';
import { Badge, Button, Spinner } from './controls';
import type { Job } from './useJob';

const lineClass: Record<string, string | undefined> = { err: 'err-line', meta: 'meta-line', ok: 'ok-line' };

export function JobConsole({ job, height = 320 }: { job: Job; height?: number | string }) {
  const t = useTranslate();
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [job.lines]);

  const ended = !job.running && job.code !== undefined;
  return (
    <div className="col">
      <div className="row">
        <span className="bold grow">{t('tasks.console')}</span>
        {job.running && (
          <Badge kind="info">
            <Spinner size={12} />
            {t('tasks.running')}
          </Badge>
        )}
        {ended &&
          (job.code === null ? (
            <Badge kind="err">{t('tasks.cancelled')}</Badge>
          ) : (
            <Badge kind={job.code === 0 ? 'ok' : 'err'}>{t('tasks.exited', { code: job.code })}</Badge>
          ))}
        {job.running && (
          <Button size="sm" variant="danger" onClick={job.cancel}>
            {t('common.stop')}
          </Button>
        )}
        <Button size="sm" variant="ghost" onClick={job.clear}>
          {t('tasks.clear')}
        </Button>
      </div>
      <div ref={box} className="console" style={{ height, minHeight: 120 }}>
        {job.lines.length === 0 ? (
          <span className="faint">…</span>
        ) : (
          job.lines.map((l, i) => (
            <span key={i} className={lineClass[l.kind]}>
              {l.text}
            </span>
          ))
        )}
      </div>
    </div>
  );
}
