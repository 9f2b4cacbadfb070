import { useMemo, useState } from 'react';
import { motion } from 'motion/react';
import { Activity, Search, Trash2 } from 'lucide-react';
import { api } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Card, EmptyState, LevelDot, PageHeader, Segmented, confirmDialog, toast, useEvent, useLoader } from '../../kit';
import { formatDateTime } from '../../kit/format';
import { ACTIVITY_LIMIT, activityCategories, filterActivity, type LevelFilter } from './model';

export function ActivityPage() {
  const t = useTranslate();
  const { data, setData, reload } = useLoader(() => api.activityList(ACTIVITY_LIMIT, null), []);
  const [category, setCategory] = useState('');
  const [level, setLevel] = useState<LevelFilter>('all');
  const [search, setSearch] = useState('');

  useEvent('activity', (entry) => {
    if (!entry || typeof entry !== 'object') return;
    setData((prev) => [entry, ...(prev ?? [])]);
  });

  const list = data ?? [];
  const categories = useMemo(() => activityCategories(list), [list]);
  const shown = useMemo(() => filterActivity(list, { category, level, search }).slice(0, ACTIVITY_LIMIT), [list, category, level, search]);

  const clear = async () => {
    if (!(await confirmDialog(t('act.clearConfirm'), { danger: true }))) return;
    try {
      await api.activityClear();
    } catch (e) {
      toast.err(e);
    }
    reload();
  };

  return (
    <div className="page" data-page-view="activity">
      <PageHeader
        icon={<Activity size={24} />}
        title={t('act.title')}
        subtitle={t('act.subtitle')}
        helpKey="activity"
        actions={
          <Button variant="danger" icon={<Trash2 size={16} />} onClick={clear}>
            {t('act.clear')}
          </Button>
        }
      />
      <div className="row wrap" style={{ marginBottom: 14 }}>
        <div className="input-group" style={{ width: 260 }}>
          <Search size={15} />
          <input className="input" value={search} placeholder={t('common.searchPlaceholder')} onChange={(e) => setSearch(e.target.value)} />
        </div>
        <select className="select" style={{ width: 170 }} value={category} onChange={(e) => setCategory(e.target.value)} aria-label={t('act.category')}>
          <option value="">{`${t('act.category')}: ${t('common.all')}`}</option>
          {categories.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        <Segmented<LevelFilter>
          value={level}
          onChange={setLevel}
          options={[
            { value: 'all', label: t('common.all') },
            { value: 'success', label: t('level.success') },
            { value: 'warning', label: t('level.warning') },
            { value: 'error', label: t('level.error') },
          ]}
        />
      </div>
      <Card className="flat" style={{ padding: 0, overflow: 'hidden' }}>
        {shown.length === 0 ? (
          <EmptyState icon={<Activity size={34} />} title={t('act.empty')} />
        ) : (
          <div style={{ maxHeight: 'calc(100vh - 290px)', overflow: 'auto' }}>
            <table className="table activity-table">
              <thead>
                <tr>
                  <th style={{ width: 30 }} />
                  <th>{t('common.date')}</th>
                  <th>{t('act.category')}</th>
                  <th>{t('common.details')}</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((e, i) => (
                  <motion.tr
                    key={e.id}
                    data-level={e.level}
                    initial={{ opacity: 0 }}
                    animate={{ opacity: 1 }}
                    transition={{ duration: 0.25, delay: Math.min(i * 0.008, 0.3) }}
                  >
                    <td>
                      <LevelDot level={e.level} />
                    </td>
                    <td className="faint small" style={{ whiteSpace: 'nowrap' }}>
                      {formatDateTime(e.ts)}
                    </td>
                    <td>
                      <Badge>{e.category}</Badge>
                    </td>
                    <td>
                      <div dir="auto" className="act-message">
                        {e.message}
                      </div>
                      {e.details ? (
                        <div className="mono tiny faint ellipsis" style={{ maxWidth: 700 }}>
                          {e.details}
                        </div>
                      ) : null}
                    </td>
                  </motion.tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Card>
    </div>
  );
}
