import { AlertTriangle, CheckCircle2, Sparkles, Wrench } from 'lucide-react';
import type { InstallReport } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge } from '../../kit';

// What an install, update or import did, one flat card per item.
export function ImportReport({ report }: { report: InstallReport[] }) {
  const t = useTranslate();
  if (report.length === 0) return null;
  return (
    <div className="col import-report" style={{ gap: 6 }}>
      {report.map((r, i) => (
        <div key={`${r.kind}:${r.id}:${i}`} className="card flat import-entry" data-ok={r.ok ? 'true' : 'false'}>
          <div className="row wrap" style={{ gap: 8 }}>
            {r.ok ? <CheckCircle2 size={16} className="ok-text" /> : <AlertTriangle size={16} className="warn-text" />}
            <span className="bold">
              <bdi>{r.name}</bdi>
            </span>
            <Badge>{t(r.kind === 'skill' ? 'ext.tab.skills' : 'ext.tab.plugins')}</Badge>
            {r.tools > 0 && (
              <Badge kind="info">
                <Wrench size={12} /> {r.tools}
              </Badge>
            )}
            {r.skills > 0 && (
              <Badge kind="accent">
                <Sparkles size={12} /> {r.skills}
              </Badge>
            )}
            {r.unsupported.length > 0 && <Badge kind="warn">{t('src.unsupported', { list: r.unsupported.join(', ') })}</Badge>}
          </div>
          {r.warnings
            .filter((w) => w.trim() !== '')
            .map((w, j) => (
              <div key={j} className="warn-text small" dir="auto">
                {w}
              </div>
            ))}
        </div>
      ))}
    </div>
  );
}
