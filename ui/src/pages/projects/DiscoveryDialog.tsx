import { useId } from 'react';
import { FolderPlus, Search, Trash2 } from 'lucide-react';
import { api, type DiscoveredProject } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { Badge, Button, Checkbox, EmptyState, Modal, PathText, PlatformIcon, ProgressBar, StackChips, pickPath, platformColor, toast } from '../../kit';
import { formatNumber } from '../../kit/format';
import { addFolders, groupByRoot, tickable } from './model';

// What the dialog keeps between openings: closing without adding reopens where the user left it.
export interface DiscoveryState {
  folders: string[];
  depth: number;
  result: DiscoveredProject[] | null;
  ticked: Set<string>;
  busy: boolean;
}

export const initialDiscovery: DiscoveryState = { folders: [], depth: 4, result: null, ticked: new Set(), busy: false };

export function DiscoveryDialog({
  open,
  onClose,
  state,
  setState,
  onAdded,
}: {
  open: boolean;
  onClose: () => void;
  state: DiscoveryState;
  setState: (update: (s: DiscoveryState) => DiscoveryState) => void;
  onAdded: () => void;
}) {
  const t = useTranslate();
  const depthId = useId();
  const { folders, depth, result, ticked, busy } = state;

  const pickFolders = async () => {
    try {
      const picked = await pickPath({ directory: true, multiple: true });
      if (!picked) return;
      const list = Array.isArray(picked) ? picked : [picked];
      setState((s) => ({ ...s, folders: addFolders(s.folders, list) }));
    } catch (e) {
      toast.err(e);
    }
  };

  const search = async () => {
    setState((s) => ({ ...s, busy: true }));
    try {
      const found = await api.projectsDiscover(folders, depth);
      const items = Array.isArray(found) ? found : [];
      setState((s) => ({ ...s, result: items, ticked: tickable(items), busy: false }));
    } catch (e) {
      toast.err(e);
      setState((s) => ({ ...s, busy: false }));
    }
  };

  const add = async () => {
    if (!result) return;
    setState((s) => ({ ...s, busy: true }));
    try {
      const added = await api.projectsAdd(result.filter((r) => ticked.has(r.path) && !r.alreadyAdded));
      toast.ok(t('proj.added', { n: Array.isArray(added) ? added.length : 0 }));
      onAdded();
      onClose();
      setState(() => ({ ...initialDiscovery, ticked: new Set() }));
    } catch (e) {
      toast.err(e);
      setState((s) => ({ ...s, busy: false }));
    }
  };

  const toggle = (item: DiscoveredProject) => {
    if (item.alreadyAdded) return;
    setState((s) => {
      const next = new Set(s.ticked);
      if (next.has(item.path)) next.delete(item.path);
      else next.add(item.path);
      return { ...s, ticked: next };
    });
  };

  const footer =
    result === null ? (
      <>
        <Button onClick={onClose}>{t('common.cancel')}</Button>
        <Button variant="primary" className="disc-search" icon={<Search size={16} />} disabled={folders.length === 0} loading={busy} onClick={search}>
          {busy ? t('disc.searching') : t('disc.search')}
        </Button>
      </>
    ) : (
      <>
        <Button onClick={() => setState((s) => ({ ...s, result: null }))}>{t('common.back')}</Button>
        <Button variant="primary" className="disc-add" disabled={ticked.size === 0} loading={busy} onClick={add}>
          {t('disc.addSelected', { n: ticked.size })}
        </Button>
      </>
    );

  return (
    <Modal open={open} onClose={onClose} title={t('disc.title')} icon={<Search size={20} />} size="wide" footer={footer}>
      <div className="discovery">
        {result === null ? (
          <div className="col">
            <p className="muted small">{t('disc.text')}</p>
            <div className="row">
              <span className="bold grow">{t('disc.folders')}</span>
              <Button size="sm" icon={<FolderPlus size={15} />} className="disc-add-folder" onClick={pickFolders}>
                {t('disc.addFolder')}
              </Button>
            </div>
            {folders.length === 0 ? (
              <div className="disc-nofolders" role="button" tabIndex={0} onClick={pickFolders} onKeyDown={(e) => e.key === 'Enter' && pickFolders()}>
                <FolderPlus size={28} />
                <span>{t('disc.noFolders')}</span>
              </div>
            ) : (
              <div className="col disc-folders">
                {folders.map((f) => (
                  <div key={f} className="disc-folder row">
                    <span className="grow ltr ellipsis mono small">
                      <PathText path={f} />
                    </span>
                    <Button
                      size="sm"
                      variant="ghost"
                      iconOnly
                      icon={<Trash2 size={14} />}
                      tip={t('common.delete')}
                      onClick={() => setState((s) => ({ ...s, folders: s.folders.filter((x) => x !== f) }))}
                    />
                  </div>
                ))}
              </div>
            )}
            <div className="row">
              <label className="grow" htmlFor={depthId}>
                {t('disc.depth')}
              </label>
              <input
                id={depthId}
                type="range"
                className="disc-depth"
                min={1}
                max={8}
                step={1}
                value={depth}
                onChange={(e) => setState((s) => ({ ...s, depth: Number(e.target.value) }))}
              />
              <Badge kind="accent">{formatNumber(depth)}</Badge>
            </div>
            {busy && <ProgressBar indeterminate />}
          </div>
        ) : result.length === 0 ? (
          <EmptyState icon={<Search size={34} />} title={t('disc.none')} />
        ) : (
          <div className="col">
            <div className="row">
              <Badge kind="ok" className="disc-found">
                {t('disc.found', { n: result.length })}
              </Badge>
              <span className="grow" />
              <Button size="sm" variant="ghost" onClick={() => setState((s) => ({ ...s, ticked: tickable(result) }))}>
                {t('common.selectAll')}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setState((s) => ({ ...s, ticked: new Set() }))}>
                {t('common.clearSelection')}
              </Button>
            </div>
            {groupByRoot(result, folders).map((g) => (
              <div key={g.root} className="disc-group">
                <div className="tiny faint ltr mono disc-root">
                  <PathText path={g.root} />
                </div>
                {g.items.map((item) => (
                  <div
                    key={item.path}
                    className={item.alreadyAdded ? 'disc-row already' : 'disc-row'}
                    data-path={item.path}
                    onClick={() => toggle(item)}
                  >
                    {item.alreadyAdded ? (
                      <span className="checkbox disabled" aria-disabled="true" />
                    ) : (
                      <Checkbox on={ticked.has(item.path)} onChange={() => toggle(item)} label={item.name} />
                    )}
                    <PlatformIcon platform={item.platform} size={18} color={platformColor(item.platform)} />
                    <div className="grow" style={{ minWidth: 0 }}>
                      <div className="bold ellipsis" dir="auto">
                        {item.name}
                      </div>
                      <div className="tiny faint ltr ellipsis">
                        <PathText path={item.path} />
                      </div>
                    </div>
                    <StackChips stacks={Array.isArray(item.stacks) ? item.stacks : []} max={4} />
                    <Badge>{t(dynamicKey(`platform.${item.platform}`))}</Badge>
                    {item.alreadyAdded && (
                      <Badge kind="info" className="disc-already">
                        {t('disc.already')}
                      </Badge>
                    )}
                  </div>
                ))}
              </div>
            ))}
          </div>
        )}
      </div>
    </Modal>
  );
}
