import { useState } from 'react';
import { motion } from 'motion/react';
import { Bug, Rocket, ShieldCheck, Sparkles, Trash2, Wrench, type LucideIcon } from 'lucide-react';
import { api, call } from '../../api';
import { describeError } from '../../i18n/describeError';
import { dynamicKey, isTextKey, useTranslate } from '../../i18n';
import { Badge, Button, Card, Field, PageHeader, Spinner, formatDate, toast, useLoader } from '../../kit';
import { checkForUpdateNow } from '../../updater/hook';
import { checkOutcome, sectionIcon, sectionLabel, type SectionIcon } from './model';

const ICONS: Record<SectionIcon, LucideIcon> = { sparkles: Sparkles, wrench: Wrench, bug: Bug, shield: ShieldCheck, bin: Trash2 };

function UpdateSourceCard() {
  const t = useTranslate();
  const { data: url, reload } = useLoader(() => call('app_update_url'), []);
  const [checking, setChecking] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');

  const check = async () => {
    setChecking(true);
    setOutcome(null);
    try {
      const info = await checkForUpdateNow();
      const o = checkOutcome(info);
      setOutcome({ ok: true, text: t(o.key, { v: o.v }) });
    } catch (e) {
      setOutcome({ ok: false, text: describeError(e) });
    } finally {
      setChecking(false);
    }
  };

  const save = async () => {
    try {
      await api.settingSet('update.url', draft.trim());
    } catch (e) {
      toast.err(e);
      return;
    }
    setEditing(false);
    reload();
    toast.ok(t('common.saved'));
  };

  return (
    <Card className="update-source">
      <div className="row" style={{ alignItems: 'flex-start', gap: 14 }}>
        <Rocket size={22} style={{ color: 'var(--accent)', flexShrink: 0 }} />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontWeight: 700 }}>{t('upd.check.title')}</div>
          <div className="muted" style={{ fontSize: 13 }}>
            {t('upd.check.hint')}
          </div>
        </div>
        <Button variant="primary" loading={checking} onClick={check} data-testid="update-check">
          {t('upd.check')}
        </Button>
      </div>
      {outcome && (
        <div data-testid="update-outcome" className={outcome.ok ? 'text-ok' : 'text-err'} style={{ marginTop: 10 }}>
          {outcome.text}
        </div>
      )}
      {editing ? (
        <div style={{ marginTop: 12 }}>
          <Field label={t('upd.url')} hint={t('upd.urlHint')}>
            <input className="input mono" dir="ltr" value={draft} onChange={(e) => setDraft(e.target.value)} aria-label={t('upd.url')} />
          </Field>
          <div className="row" style={{ gap: 8, justifyContent: 'flex-end' }}>
            <Button onClick={() => setEditing(false)}>{t('common.cancel')}</Button>
            <Button variant="primary" onClick={save}>
              {t('common.save')}
            </Button>
          </div>
        </div>
      ) : (
        <div className="row" style={{ marginTop: 12, gap: 8, fontSize: 13 }}>
          <span className="muted">{t('upd.url')}:</span>
          <span className="mono ellipsis" dir="ltr" style={{ flex: 1, minWidth: 0 }} data-testid="update-url">
            {url ?? ''}
          </span>
          <Button
            size="sm"
            onClick={() => {
              setDraft(url ?? '');
              setEditing(true);
            }}
          >
            {t('upd.urlEdit')}
          </Button>
        </div>
      )}
    </Card>
  );
}

export function UpdatesPage() {
  const t = useTranslate();
  const { data: info } = useLoader(() => api.appInfo(), []);

  return (
    <div className="page" data-page-view="updates">
      <PageHeader
        icon={<Rocket size={24} />}
        title={t('upd.title')}
        subtitle={t('upd.subtitle')}
        helpKey="updates"
        actions={
          info ? (
            <Badge kind="accent">
              {t('upd.current')}: <bdi dir="ltr">v{info.version}</bdi>
            </Badge>
          ) : undefined
        }
      />
      <UpdateSourceCard />
      {!info ? (
        <div className="center" style={{ padding: 30 }}>
          <Spinner size={22} />
        </div>
      ) : (
        <div className="timeline" style={{ position: 'relative', marginTop: 20, paddingInlineStart: 26 }}>
          <div
            style={{
              position: 'absolute',
              insetInlineStart: 7,
              top: 0,
              bottom: 0,
              width: 2,
              background: 'linear-gradient(to bottom, var(--accent), transparent)',
            }}
          />
          {info.releases.map((r, i) => (
            <motion.div
              key={r.version}
              initial={{ opacity: 0, y: 10 }}
              animate={{ opacity: 1, y: 0 }}
              transition={{ delay: i * 0.08 }}
              style={{ position: 'relative', marginBottom: 16 }}
              data-testid="release"
            >
              <span
                aria-hidden="true"
                className="release-dot"
                style={{
                  position: 'absolute',
                  insetInlineStart: -26,
                  top: 18,
                  width: 16,
                  height: 16,
                  borderRadius: '50%',
                  background: 'linear-gradient(135deg, var(--accent), #22d3ee)',
                  boxShadow: '0 0 0 4px var(--accent-soft)',
                }}
              />
              <Card>
                <div className="row" style={{ gap: 10, alignItems: 'center' }}>
                  <span dir="ltr" style={{ fontSize: '1.25em', fontWeight: 700 }}>
                    v{r.version}
                  </span>
                  {i === 0 && <Badge kind="accent">{t('upd.current')}</Badge>}
                  <span className="muted" style={{ marginInlineStart: 'auto', fontSize: 12 }}>
                    {formatDate(r.date)}
                  </span>
                </div>
                {r.sections.map((s, j) => {
                  const { icon, color } = sectionIcon(s.title);
                  const Icon = ICONS[icon];
                  return (
                    <div key={j} style={{ marginTop: 10 }}>
                      <div className="row" style={{ gap: 6, fontWeight: 600, fontSize: 13 }}>
                        <Icon size={15} style={{ color }} />
                        <span>{sectionLabel(s.title, isTextKey, (k) => t(dynamicKey(k)))}</span>
                      </div>
                      <ul dir="ltr" style={{ margin: '6px 0 0', paddingInlineStart: 22, fontSize: 13 }}>
                        {s.items.map((it, k) => (
                          <li key={k}>{it}</li>
                        ))}
                      </ul>
                    </div>
                  );
                })}
              </Card>
            </motion.div>
          ))}
        </div>
      )}
    </div>
  );
}
