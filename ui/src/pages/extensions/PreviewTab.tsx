import { useState, type ReactNode } from 'react';
import { FileText, Plug, ScrollText, Sparkles, Wrench } from 'lucide-react';
import { api, type Project } from '../../api';
import { useTranslate, type TextKey } from '../../i18n';
import { Callout, Card, Field, Spinner, formatNumber, toast, useLoader } from '../../kit';

export function PreviewTab({ projects }: { projects: Project[] }) {
  const t = useTranslate();
  const [projectId, setProjectId] = useState('');
  // '' is "no project": the back end gets null, not an empty id.
  const preview = useLoader(
    () =>
      api.extPreview(projectId === '' ? null : projectId).catch((e: unknown) => {
        toast.err(e);
        throw e;
      }),
    [projectId],
  );
  const p = preview.data;

  const counts: { key: TextKey; n: number; color: string; icon: ReactNode }[] = p
    ? [
        { key: 'ext.stat.rules', n: p.summary.rules.length, color: '#7c6cff', icon: <ScrollText size={16} /> },
        { key: 'ext.stat.skills', n: p.summary.skills.length, color: '#ec4899', icon: <Sparkles size={16} /> },
        { key: 'ext.stat.plugins', n: p.summary.plugins.length, color: '#06b6d4', icon: <Plug size={16} /> },
      ]
    : [];

  return (
    <div className="ext-preview">
      <Card title={t('ext.preview.prompt')} icon={<FileText size={18} />}>
        <div className="col" style={{ gap: 10 }}>
          <div className="muted small">{t('ext.preview.hint')}</div>
          {!p && preview.loading ? (
            <div className="row center-spin" style={{ gap: 8 }}>
              <Spinner />
            </div>
          ) : p && p.prompt !== '' ? (
            <pre className="console ext-prompt" dir="auto" tabIndex={0} role="region" aria-label={t('ext.preview.prompt')}>
              {p.prompt}
            </pre>
          ) : (
            <Callout kind="info">{t('ext.preview.empty')}</Callout>
          )}
        </div>
      </Card>
      <div className="col" style={{ gap: 14 }}>
        <Card>
          <div className="col" style={{ gap: 10 }}>
            <Field label={t('ext.preview.project')}>
              <select className="input preview-project" value={projectId} onChange={(e) => setProjectId(e.target.value)}>
                <option value="">{t('ext.preview.none')}</option>
                {projects.map((pr) => (
                  <option key={pr.id} value={pr.id}>
                    {pr.name}
                  </option>
                ))}
              </select>
            </Field>
            {counts.map((c) => (
              <div key={c.key} className="row preview-count" style={{ gap: 8 }}>
                <span style={{ color: c.color }}>{c.icon}</span>
                <span className="grow">{t(c.key)}</span>
                <span className="bold">{formatNumber(c.n)}</span>
              </div>
            ))}
          </div>
        </Card>
        {p && p.tools.length > 0 && (
          <Card title={t('ext.preview.tools')} icon={<Wrench size={18} />}>
            <div className="col preview-tools" style={{ gap: 4 }}>
              {p.tools.map((name) => (
                <code key={name} className="ltr" dir="ltr">
                  {name}
                </code>
              ))}
            </div>
          </Card>
        )}
      </div>
    </div>
  );
}
