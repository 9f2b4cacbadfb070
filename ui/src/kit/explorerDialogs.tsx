// The explorer's search and version-history dialogs.
import { useEffect, useRef, useState } from 'react';
import { History } from 'lucide-react';
import { api, type BackupEntry } from '../api';
import { useTranslate } from '../i18n';
import { Badge, Button, Checkbox, Spinner } from './controls';
import { DiffView } from './editors';
import { groupHits, type ExplorerHit } from './explorerModel';
import { formatBytes, formatDateTime } from './format';
import { EmptyState } from './layout';
import { Modal } from './Modal';
import { PathText } from './text';
import { toast } from './toast';

export function SearchDialog({
  open,
  onClose,
  search,
  onPick,
}: {
  open: boolean;
  onClose: () => void;
  search: (query: string, regex: boolean, caseSensitive: boolean) => Promise<ExplorerHit[]>;
  onPick: (path: string) => void;
}) {
  const t = useTranslate();
  const [query, setQuery] = useState('');
  const [regex, setRegex] = useState(false);
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [busy, setBusy] = useState(false);
  const [hits, setHits] = useState<ExplorerHit[] | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => input.current?.focus(), 80);
    return () => clearTimeout(timer);
  }, [open]);

  const run = () => {
    if (!query.trim() || busy) return;
    setBusy(true);
    search(query, regex, caseSensitive).then(
      (h) => {
        setHits(h);
        setBusy(false);
      },
      (e) => {
        toast.err(e);
        setBusy(false);
      },
    );
  };

  return (
    <Modal open={open} onClose={onClose} title={t('files.searchIn')} size="wide">
      <div className="row">
        <input
          ref={input}
          className="input mono grow"
          value={query}
          placeholder={t('search.query')}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') run();
          }}
        />
        <Button variant="primary" loading={busy} onClick={run}>
          {t('common.search')}
        </Button>
      </div>
      <div className="row" style={{ margin: '10px 0' }}>
        <label className="row">
          <Checkbox on={regex} onChange={setRegex} label={t('files.regex')} />
          {t('files.regex')}
        </label>
        <label className="row">
          <Checkbox on={caseSensitive} onChange={setCaseSensitive} label={t('files.caseSensitive')} />
          {t('files.caseSensitive')}
        </label>
        <span className="grow" />
        {hits !== null && hits.length > 0 && <Badge kind="accent">{t('files.results', { n: hits.length })}</Badge>}
      </div>
      {hits !== null && hits.length === 0 && <div className="muted">{t('search.none')}</div>}
      {hits !== null &&
        groupHits(hits).map((g) => (
          <div key={g.path} className="search-group">
            <div className="bold small ltr">
              <PathText path={g.path} />
            </div>
            {g.hits.map((h, i) => (
              <div key={i} className="search-hit ltr" onClick={() => onPick(h.path)}>
                <span className="search-line">{h.line}</span>
                <span className="mono ellipsis">{h.text}</span>
              </div>
            ))}
          </div>
        ))}
    </Modal>
  );
}

export function HistoryDialog({
  open,
  onClose,
  origin,
  path,
  current,
  onRestore,
}: {
  open: boolean;
  onClose: () => void;
  origin: string;
  path: string;
  // The editor's text, saved or not.
  current: string;
  onRestore: (text: string) => void;
}) {
  const t = useTranslate();
  const [list, setList] = useState<BackupEntry[] | null>(null);
  const [chosen, setChosen] = useState<{ id: string; text: string } | null>(null);
  // Only the row chosen last may fill the view, however the answers arrive.
  const wanted = useRef('');

  useEffect(() => {
    if (!open) return;
    let live = true;
    setChosen(null);
    setList(null);
    wanted.current = '';
    api.backupsList(origin, path).then(
      (l) => live && setList(l),
      (e) => {
        if (!live) return;
        toast.err(e);
        setList([]);
      },
    );
    return () => {
      live = false;
    };
  }, [open, origin, path]);

  const choose = (id: string) => {
    wanted.current = id;
    api.backupRead(id).then(
      (text) => wanted.current === id && setChosen({ id, text }),
      (e) => toast.err(e),
    );
  };

  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t('files.history')}
      icon={<History size={20} />}
      size="xwide"
      footer={
        chosen ? (
          <Button variant="primary" onClick={() => onRestore(chosen.text)}>
            {t('files.restore')}
          </Button>
        ) : undefined
      }
    >
      {list === null ? (
        <div className="editor-loading">
          <Spinner />
        </div>
      ) : list.length === 0 ? (
        <EmptyState icon={<History size={36} />} title={t('files.noBackups')} />
      ) : (
        <div className="history-split">
          <div className="history-list">
            {list.map((b) => (
              <div key={b.id} className={chosen?.id === b.id ? 'list-item active' : 'list-item'} onClick={() => choose(b.id)}>
                <History size={14} />
                <span className="grow small">{formatDateTime(b.ts)}</span>
                <span className="tiny faint">{formatBytes(b.size)}</span>
              </div>
            ))}
          </div>
          <div className="grow">
            {chosen ? (
              <DiffView path={path} original={chosen.text} modified={current} height={520} />
            ) : (
              <div className="history-hint faint">←</div>
            )}
          </div>
        </div>
      )}
    </Modal>
  );
}
