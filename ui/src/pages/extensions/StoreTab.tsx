import { useState } from 'react';
import { motion } from 'motion/react';
import { CheckCircle2, ExternalLink, Package, Plus, RefreshCw, Store, X } from 'lucide-react';
import { api, type InstallReport, type MarketPlugin } from '../../api';
import { openUrl } from '../../bridge';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, Checkbox, EmptyState, Field, Modal, Spinner, confirmDialog, toast, useLoader } from '../../kit';
import { FormModal } from './FormModal';
import { ImportReport } from './ImportReport';
import {
  DEFAULT_MARKET,
  isInstalled,
  storeAction,
  storeBusyKey,
  storeCategories,
  storeOffersAction,
  storeView,
} from './sources';

export function StoreTab({ reloadOverview }: { reloadOverview: () => void }) {
  const t = useTranslate();
  const [refresh, setRefresh] = useState(false);
  const catalogue = useLoader(() => api.marketList(refresh), [refresh]);
  const [search, setSearch] = useState('');
  const [market, setMarket] = useState('');
  const [category, setCategory] = useState('');
  const [onlyInstalled, setOnlyInstalled] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [report, setReport] = useState<InstallReport[]>([]);
  const [adding, setAdding] = useState(false);
  const [source, setSource] = useState('');
  const [detailsKey, setDetails] = useState<string | null>(null);

  const cat = catalogue.data;
  const plugins = cat?.plugins ?? [];
  const categories = storeCategories(plugins);
  // The dialog follows the catalogue, so it shows the state after an install.
  const details = plugins.find((p) => storeBusyKey(p) === detailsKey) ?? null;
  const { shown, count } = storeView(plugins, { search, market, category, onlyInstalled });

  // Pressed again once the fetch flag is set, it just loads again.
  const fetchLatest = () => (refresh ? catalogue.reload() : setRefresh(true));

  const install = async (p: MarketPlugin) => {
    const action = storeAction(p);
    setBusy(storeBusyKey(p));
    try {
      const res = action.cmd === 'update' ? await api.extUpdate('plugin', action.id) : await api.marketInstall(action.marketplace, action.name);
      setReport(res);
      toast.ok(t(action.cmd === 'update' ? 'src.updated' : 'src.installedOne', { name: p.name }));
      catalogue.reload();
      reloadOverview();
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(null);
    }
  };

  const removeMarket = async (name: string) => {
    if (!(await confirmDialog(t('src.store.removeConfirm', { name })))) return;
    try {
      await api.marketRemove(name);
    } catch (e) {
      toast.err(e);
    }
    catalogue.reload();
  };

  const addMarket = async () => {
    setBusy('add');
    try {
      const added = await api.marketAdd(source.trim());
      toast.ok(t('src.store.added', { name: added.name }));
      setAdding(false);
      setSource('');
      setMarket(added.name);
      catalogue.reload();
    } finally {
      setBusy(null);
    }
  };

  const actionButton = (p: MarketPlugin) =>
    storeOffersAction(p) ? (
      <Button
        size="sm"
        variant={p.update ? 'default' : 'primary'}
        className="store-install"
        loading={busy === storeBusyKey(p)}
        disabled={busy !== null}
        onClick={(e) => {
          e.stopPropagation();
          void install(p);
        }}
      >
        {t(p.update ? 'src.update' : 'tools.install')}
      </Button>
    ) : null;

  const refreshButton = (
    <Button icon={<RefreshCw size={16} />} className="store-refresh" onClick={fetchLatest}>
      {t('src.store.refresh')}
    </Button>
  );

  return (
    <div className="col ext-store" style={{ gap: 12 }}>
      <div className="row wrap" style={{ gap: 8 }}>
        <input className="input store-search" style={{ width: 260 }} aria-label={t('common.search')} value={search} placeholder={t('common.search')} onChange={(e) => setSearch(e.target.value)} />
        <select className="input store-market" style={{ width: 200 }} aria-label={t('src.store.sources')} value={market} onChange={(e) => setMarket(e.target.value)}>
          <option value="">{t('src.store.all')}</option>
          {(cat?.markets ?? []).map((m) => (
            <option key={m.name} value={m.name}>
              {m.name}
            </option>
          ))}
        </select>
        {categories.length > 0 && (
          <select className="input store-category" style={{ width: 170 }} aria-label={t('cat.label')} value={category} onChange={(e) => setCategory(e.target.value)}>
            <option value="">{t('src.store.allCats')}</option>
            {categories.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        )}
        <label className="row" style={{ gap: 6 }}>
          <Checkbox on={onlyInstalled} onChange={setOnlyInstalled} label={t('src.store.onlyInstalled')} />
          {t('src.store.onlyInstalled')}
        </label>
        <span className="grow" />
        <Button icon={<Plus size={16} />} className="store-add" onClick={() => setAdding(true)}>
          {t('src.store.add')}
        </Button>
        {refreshButton}
      </div>
      {(cat?.errors ?? []).map((err, i) => (
        <Callout key={i} kind="warn">
          <span dir="auto">{err}</span>
        </Callout>
      ))}
      <ImportReport report={report} />
      {!cat && catalogue.loading ? (
        <div className="row center-spin" style={{ gap: 8 }}>
          <Spinner />
          {t('src.store.loading')}
        </div>
      ) : !catalogue.loading && plugins.length === 0 ? (
        <EmptyState
          icon={<Store size={40} />}
          title={t('src.store.empty')}
          text={t('src.store.emptyText')}
          action={
            <Button variant="primary" icon={<RefreshCw size={16} />} onClick={() => setRefresh(true)}>
              {t('src.store.refresh')}
            </Button>
          }
        />
      ) : (
        <>
          <div className="muted small store-count">{t('src.store.count', { n: count, total: plugins.length })}</div>
          <div className="ext-grid">
            {shown.map((p, i) => (
              <motion.div
                key={storeBusyKey(p)}
                className="card store-card"
                data-plugin={p.name}
                onClick={(e) => {
                  // The card's name button takes the focus: the details give it back there.
                  e.currentTarget.querySelector<HTMLElement>('.store-card-open')?.focus();
                  setDetails(storeBusyKey(p));
                }}
                initial={{ opacity: 0, y: 8 }}
                animate={{ opacity: 1, y: 0 }}
                transition={{ duration: 0.25, delay: Math.min(i * 0.01, 0.25) }}
              >
                <div className="row" style={{ gap: 8 }}>
                  <Package size={18} className={isInstalled(p) ? 'ok-text' : undefined} />
                  {/* The name opens the details for the keyboard; a click anywhere on the card does too. */}
                  <button type="button" className="bold cut grow store-card-open" dir="auto" title={p.name} onClick={(e) => {
                    e.stopPropagation();
                    setDetails(storeBusyKey(p));
                  }}>
                    {p.name}
                  </button>
                  {p.update ? <Badge kind="warn">{t('src.update')}</Badge> : isInstalled(p) ? <CheckCircle2 size={16} className="ok-text store-installed" /> : null}
                </div>
                <div className="ext-card-desc small" dir="auto">
                  {p.description || '—'}
                </div>
                <div className="row wrap" style={{ gap: 6 }}>
                  {p.category && <Badge>{p.category}</Badge>}
                  {p.version && (
                    <span className="muted small" dir="ltr">
                      v{p.version}
                    </span>
                  )}
                  <span className="grow" />
                  {actionButton(p)}
                </div>
              </motion.div>
            ))}
          </div>
        </>
      )}
      {cat && (
        <div className="row wrap store-sources" style={{ gap: 6 }}>
          <span className="muted">{t('src.store.sources')}:</span>
          {cat.markets.map((m) => (
            <span key={m.name} className="badge store-source" data-market={m.name} title={m.url}>
              <Store size={12} /> {m.name}
              {m.name !== DEFAULT_MARKET && (
                <Button size="sm" variant="ghost" iconOnly icon={<X size={12} />} tip={t('common.delete')} className="store-remove" onClick={() => void removeMarket(m.name)} />
              )}
            </span>
          ))}
        </div>
      )}
      <FormModal
        open={adding}
        onClose={() => setAdding(false)}
        title={t('src.store.add')}
        okText={t('common.add')}
        okClass="store-add-ok"
        disabled={source.trim() === ''}
        onOk={addMarket}
      >
        <Field label={t('src.store.source')} hint={t('src.store.sourceHint')}>
          <input className="input ltr store-source-input" dir="ltr" value={source} placeholder="owner/repo  ·  https://host/owner/repo.git" onChange={(e) => setSource(e.target.value)} />
        </Field>
      </FormModal>
      <Modal
        open={details !== null}
        onClose={() => setDetails(null)}
        size="wide"
        title={details?.name}
        footer={
          details && (
            <>
              {details.homepage && (
                <Button icon={<ExternalLink size={16} />} onClick={() => openUrl(details.homepage).catch((e: unknown) => toast.err(e))}>
                  {t('src.homepage')}
                </Button>
              )}
              {actionButton(details)}
            </>
          )
        }
      >
        {details && (
          <div className="col store-details" style={{ gap: 10 }}>
            <div dir="auto">{details.description}</div>
            <div className="row wrap" style={{ gap: 6 }}>
              <Badge>{details.marketplace}</Badge>
              {details.category && <Badge>{details.category}</Badge>}
              {details.version && (
                <Badge kind="accent">
                  <bdi dir="ltr">v{details.version}</bdi>
                </Badge>
              )}
              {details.author && <Badge>{details.author}</Badge>}
              {isInstalled(details) && (
                <Badge kind="ok">
                  {t('src.installed')}
                  {details.installedVersion ? (
                    <>
                      {' · '}
                      <bdi dir="ltr">v{details.installedVersion}</bdi>
                    </>
                  ) : null}
                </Badge>
              )}
            </div>
            {details.keywords.length > 0 && <div className="muted small">{details.keywords.join(' · ')}</div>}
          </div>
        )}
      </Modal>
    </div>
  );
}
