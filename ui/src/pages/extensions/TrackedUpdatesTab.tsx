import { useEffect, useState } from 'react';
import { motion } from 'motion/react';
import { ArrowUpCircle, CheckCircle2, Package, RefreshCw } from 'lucide-react';
import { api } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, EmptyState, Spinner, toast } from '../../kit';
import { afterCheck, afterUpdate, trackedKey, trackedVersionLine, type TrackedRow } from './sources';

export function TrackedUpdatesTab({ reloadOverview }: { reloadOverview: () => void }) {
  const t = useTranslate();
  const [rows, setRows] = useState<TrackedRow[] | null>(null);
  // One running action per item: its key and which one.
  const [busy, setBusy] = useState<Record<string, 'check' | 'update'>>({});

  useEffect(() => {
    let live = true;
    api.extTracked().then(
      (items) => live && setRows(items.map((i) => ({ ...i, checked: false }))),
      (e: unknown) => {
        if (!live) return;
        toast.err(e);
        setRows([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const replace = (key: string, next: TrackedRow) => setRows((prev) => prev?.map((r) => (trackedKey(r) === key ? next : r)) ?? prev);

  const run = async (row: TrackedRow, what: 'check' | 'update') => {
    const key = trackedKey(row);
    setBusy((b) => ({ ...b, [key]: what }));
    try {
      if (what === 'check') {
        replace(key, afterCheck(await api.extCheckUpdate(row.kind, row.id)));
      } else {
        await api.extUpdate(row.kind, row.id);
        toast.ok(t('src.updated', { name: row.id }));
        replace(key, afterUpdate(row));
        reloadOverview();
      }
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(({ [key]: _, ...rest }) => rest);
    }
  };

  if (rows === null)
    return (
      <div className="row center-spin" style={{ gap: 8 }}>
        <Spinner />
        {t('common.loading')}
      </div>
    );

  return (
    <div className="col ext-updates" style={{ gap: 10 }}>
      <Callout kind="info">{t('src.perItemHint')}</Callout>
      {rows.length === 0 ? (
        <EmptyState icon={<Package size={40} />} title={t('src.noTracked')} />
      ) : (
        rows.map((row, i) => {
          const key = trackedKey(row);
          const running = busy[key];
          return (
            <motion.div
              key={key}
              className="card flat match-row row"
              data-key={key}
              style={{ gap: 10 }}
              initial={{ opacity: 0, y: 6 }}
              animate={{ opacity: 1, y: 0 }}
              transition={{ duration: 0.2, delay: i < 20 ? i * 0.015 : 0 }}
            >
              {!row.checked ? (
                <Package size={18} />
              ) : row.available ? (
                <ArrowUpCircle size={18} className="warn-text" />
              ) : (
                <CheckCircle2 size={18} className="ok-text" />
              )}
              <div className="col grow" style={{ minWidth: 0 }}>
                <div className="row wrap" style={{ gap: 6 }}>
                  <code className="ltr" dir="ltr">
                    {row.id}
                  </code>
                  <Badge>{t(row.kind === 'skill' ? 'ext.tab.skills' : 'ext.tab.plugins')}</Badge>
                  <Badge>{t(`src.origin.${row.origin}` as 'src.origin.local')}</Badge>
                </div>
                <div className="muted small ltr tracked-version" dir="ltr">
                  {trackedVersionLine(row)}
                </div>
              </div>
              {row.checked && !row.available && <span className="ok-text small tracked-uptodate">{t('src.upToDate')}</span>}
              {row.available && (
                <Button variant="primary" size="sm" className="tracked-update" loading={running === 'update'} disabled={!!running} onClick={() => void run(row, 'update')}>
                  {t('src.update')}
                </Button>
              )}
              <Button variant="ghost" size="sm" icon={<RefreshCw size={14} />} className="tracked-check" loading={running === 'check'} disabled={!!running} onClick={() => void run(row, 'check')}>
                {t('src.checkOne')}
              </Button>
            </motion.div>
          );
        })
      )}
    </div>
  );
}
