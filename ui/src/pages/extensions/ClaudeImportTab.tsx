import { useEffect, useState } from 'react';
import { Download, RefreshCw } from 'lucide-react';
import { api, type ClaudeItem, type InstallReport } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, Checkbox, EmptyState, Spinner, Switch, confirmDialog, toast, useLoader } from '../../kit';
import { ImportReport } from './ImportReport';
import { claudeKey, claudeNewKeys, importOutcome } from './sources';

export function ClaudeImportTab({ reloadOverview }: { reloadOverview: () => void }) {
  const t = useTranslate();
  const scan = useLoader(() => api.extClaudeScan(), []);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [verify, setVerify] = useState(true);
  const [importing, setImporting] = useState(false);
  const [report, setReport] = useState<InstallReport[]>([]);

  useEffect(() => {
    if (scan.error) toast.err(scan.error);
  }, [scan.error]);

  const data = scan.data;
  if (!data) {
    if (scan.error) return <EmptyState icon={<Download size={40} />} title={t('src.claude.notFound')} text={t('src.claude.notFoundText')} />;
    return (
      <div className="row center-spin" style={{ gap: 8 }}>
        <Spinner />
        {t('common.loading')}
      </div>
    );
  }
  if (!data.found) return <EmptyState icon={<Download size={40} />} title={t('src.claude.notFound')} text={t('src.claude.notFoundText')} />;

  const newKeys = claudeNewKeys(data.items);
  const toggle = (key: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const runImport = async (keys: string[]) => {
    setImporting(true);
    try {
      const res = await api.extClaudeImport(keys, verify);
      setReport(res);
      const outcome = importOutcome(res);
      if (outcome.kind === 'ok') toast.ok(t('src.imported', { n: outcome.n }));
      else toast.warn(t('src.importedSome', { ok: outcome.ok, n: outcome.n }));
      setSelected(new Set());
      scan.reload();
      reloadOverview();
    } catch (e) {
      toast.err(e);
    } finally {
      setImporting(false);
    }
  };

  const importAll = async () => {
    if (!(await confirmDialog(t('src.claude.importAllConfirm', { n: newKeys.length })))) return;
    await runImport(newKeys);
  };

  const section = (kind: 'plugin' | 'skill', items: ClaudeItem[]) => (
    <div className="col" style={{ gap: 8 }} data-section={kind}>
      <h3 className="row" style={{ gap: 6 }}>
        {t(kind === 'plugin' ? 'ext.tab.plugins' : 'ext.tab.skills')}
        <span className="tab-count">{items.length}</span>
      </h3>
      <div className="ext-grid">
        {items.map((item) => {
          const key = claudeKey(item);
          const on = selected.has(key);
          return (
            <div key={key} className={on ? 'card src-item selected' : 'card src-item'} data-key={key} onClick={() => toggle(key)}>
              <div className="row" style={{ gap: 8 }}>
                <Checkbox on={on} onChange={() => toggle(key)} label={item.name} />
                <span className="bold cut grow" dir="auto" title={item.name}>
                  {item.name}
                </span>
                {item.installed ? (
                  <Badge kind="ok" className="src-installed">
                    {t('src.installed')}
                  </Badge>
                ) : (
                  !item.enabled && <Badge>{t('src.disabledInClaude')}</Badge>
                )}
              </div>
              <div className="ext-card-desc small clamp-2" dir="auto" title={item.description}>
                {item.description || '—'}
              </div>
              <div className="row wrap" style={{ gap: 6 }}>
                {item.version && (
                  <span className="muted small" dir="ltr">
                    v{item.version}
                  </span>
                )}
                {item.marketplace && <Badge>{item.marketplace}</Badge>}
                {item.unsupported.length > 0 && (
                  <span title={t('src.unsupported', { list: item.unsupported.join(', ') })}>
                    <Badge kind="warn">{item.unsupported.join(', ')}</Badge>
                  </span>
                )}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );

  return (
    <div className="col ext-claude" style={{ gap: 12 }}>
      <Callout kind="info">
        <span dir="auto">{t('src.claude.text', { home: data.home })}</span>
      </Callout>
      <div className="row wrap" style={{ gap: 8 }}>
        <Button variant="primary" icon={<Download size={16} />} className="claude-import-all" disabled={newKeys.length === 0 || importing} onClick={() => void importAll()}>
          {t('src.claude.importAll', { n: newKeys.length })}
        </Button>
        <Button className="claude-import-sel" disabled={selected.size === 0 || importing} onClick={() => void runImport([...selected])}>
          {t('src.claude.importSel', { n: selected.size })}
        </Button>
        <label className="row" style={{ gap: 6 }}>
          <Switch on={verify} onChange={setVerify} label={t('src.verify')} />
          {t('src.verify')}
        </label>
        <Button variant="ghost" icon={<RefreshCw size={16} />} onClick={scan.reload}>
          {t('common.refresh')}
        </Button>
      </div>
      {importing && (
        <Callout kind="info">
          <span className="row" style={{ gap: 8 }}>
            <Spinner />
            {t('src.importing')}
          </span>
        </Callout>
      )}
      <ImportReport report={report} />
      {section(
        'plugin',
        data.items.filter((i) => i.kind === 'plugin'),
      )}
      {section(
        'skill',
        data.items.filter((i) => i.kind === 'skill'),
      )}
    </div>
  );
}
