import { useMemo, useState } from 'react';
import { motion } from 'motion/react';
import { Activity, FilterX, Search, Trash2 } from 'lucide-react';
import { api, type ActivityEntry } from '../../api';
import { useTranslate } from '../../i18n';
import {
  Badge,
  Button,
  Card,
  CutText,
  EmptyState,
  LevelDot,
  PageHeader,
  Segmented,
  confirmDialog,
  looksLikePath,
  toast,
  useEvent,
  useLoader,
  useResync,
} from '../../kit';
import { formatDateTime } from '../../kit/format';
import { ACTIVITY_LIMIT, activityCategories, categoryText, filterActivity, isFiltered, mergeActivity, shownDetails, type LevelFilter } from './model';

export function ActivityPage() {
  const t = useTranslate();
  const { data, reload } = useLoader(() => api.activityList(ACTIVITY_LIMIT, null), []);
  // Kept apart from the loaded list: a load answered after an event would otherwise drop it.
  const [live, setLive] = useState<ActivityEntry[]>([]);
  const [category, setCategory] = useState('');
  const [level, setLevel] = useState<LevelFilter>('all');
  const [search, setSearch] = useState('');

  useEvent('activity', (entry) => {
    if (!entry || typeof entry !== 'object') return;
    setLive((prev) => [entry as ActivityEntry, ...prev].slice(0, ACTIVITY_LIMIT));
  });
  // Entries logged while the event feed was down reach the page only through the log itself.
  useResync(reload);

  const list = useMemo(() => mergeActivity(data ?? [], live), [data, live]);
  const levelText = (lv: string) =>
    lv === 'success' ? t('level.success') : lv === 'warning' ? t('level.warning') : lv === 'error' ? t('level.error') : t('level.info');
  const categories = useMemo(() => activityCategories(list), [list]);
  const shown = useMemo(() => filterActivity(list, { category, level, search }).slice(0, ACTIVITY_LIMIT), [list, category, level, search]);
  // Entries hidden by the filter are not an empty log: say which it is.
  const hiddenByFilter = shown.length === 0 && list.length > 0 && isFiltered({ category, level, search });
  const clearFilter = () => {
    setCategory('');
    setLevel('all');
    setSearch('');
  };

  const clear = async () => {
    if (!(await confirmDialog(t('act.clearConfirm'), { danger: true }))) return;
    try {
      await api.activityClear();
    } catch (e) {
      toast.err(e);
    }
    setLive([]);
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
          <Search size={15} aria-hidden="true" />
          <input
            className="input"
            type="search"
            value={search}
            placeholder={t('common.searchPlaceholder')}
            aria-label={t('common.search')}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <select className="select" style={{ width: 170 }} value={category} onChange={(e) => setCategory(e.target.value)} aria-label={t('act.category')}>
          <option value="">{`${t('act.category')}: ${t('common.all')}`}</option>
          {categories.map((c) => (
            <option key={c} value={c}>
              {categoryText(t, c)}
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
        {hiddenByFilter ? (
          <EmptyState
            icon={<FilterX size={34} />}
            title={t('act.noMatch')}
            action={
              <Button icon={<FilterX size={16} />} onClick={clearFilter}>
                {t('act.clearFilter')}
              </Button>
            }
          />
        ) : shown.length === 0 ? (
          <EmptyState icon={<Activity size={34} />} title={t('act.empty')} />
        ) : (
          <div className="activity-scroll" tabIndex={0} role="region" aria-label={t('act.title')} style={{ maxHeight: 'calc(100vh - 290px)', overflow: 'auto' }}>
            <table className="table activity-table">
              <colgroup>
                <col className="c-level" />
                <col className="c-date" />
                <col className="c-cat" />
                <col />
              </colgroup>
              <thead>
                <tr>
                  <th>
                    <span className="sr-only">{t('common.status')}</span>
                  </th>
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
                      <LevelDot level={e.level} label={levelText(e.level)} />
                    </td>
                    <td className="faint small act-date">{formatDateTime(e.ts)}</td>
                    <td>
                      <Badge className="act-cat">{categoryText(t, e.category)}</Badge>
                    </td>
                    <td>
                      <CutText text={e.message} className="act-message" />
                      {e.details ? <CutText text={shownDetails(e.details)} keep={looksLikePath(e.details) ? 'end' : 'start'} className="mono tiny faint act-details" /> : null}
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
