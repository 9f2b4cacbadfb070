// The search tab: file contents under a folder of the server, and a preview of a hit's file.
import { useState } from 'react';
import { Search } from 'lucide-react';
import { api, type SearchHit, type Server } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Card, Checkbox, Field, Modal, PathText, toast } from '../../kit';

export function SearchTab({ server }: { server: Server }) {
  const t = useTranslate();
  const [root, setRoot] = useState(server.defaultPath || '/var/www');
  const [query, setQuery] = useState('');
  const [regex, setRegex] = useState(false);
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState<{ path: string; text: string; line: number } | null>(null);

  const search = async () => {
    if (!query) return;
    setBusy(true);
    try {
      setHits(await api.remoteSearch(server.id, root, query, regex, caseSensitive));
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };

  const open = async (hit: SearchHit) => {
    try {
      setPreview({ path: hit.path, text: await api.remoteRead(server.id, hit.path), line: hit.line });
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <div className="col" style={{ gap: 12 }}>
      <Card>
        <div className="row srv-search-fields">
          <Field label={t('search.root')}>
            <input className="input mono" dir="ltr" data-field="root" value={root} onChange={(e) => setRoot(e.target.value)} />
          </Field>
          <div className="grow">
            <Field label={t('search.query')}>
              <input
                className="input mono"
                dir="ltr"
                data-field="query"
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && query) void search();
                }}
              />
            </Field>
          </div>
          <Button variant="primary" icon={<Search size={16} />} loading={busy} disabled={!query} className="srv-search-go" onClick={search}>
            {t('common.search')}
          </Button>
        </div>
        <div className="row srv-search-opts">
          <label className="row small" style={{ gap: 6 }}>
            <Checkbox on={regex} onChange={setRegex} label={t('files.regex')} />
            {t('files.regex')}
          </label>
          <label className="row small" style={{ gap: 6 }}>
            <Checkbox on={caseSensitive} onChange={setCaseSensitive} label={t('files.caseSensitive')} />
            {t('files.caseSensitive')}
          </label>
          {hits && (
            <Badge kind="accent" className="srv-search-count">
              {t('files.results', { n: hits.length })}
            </Badge>
          )}
        </div>
      </Card>
      {hits &&
        (hits.length === 0 ? (
          <div className="muted">{t('search.none')}</div>
        ) : (
          <div className="card srv-hits" data-outside-text>
            {hits.map((h, i) => (
              <button type="button" key={`${h.path}:${h.line}:${i}`} className="srv-hit mono" dir="ltr" onClick={() => open(h)}>
                <span className="faint srv-hit-where ellipsis">
                  <PathText path={h.path} />:{h.line}
                </span>
                <span className="ellipsis">{h.text}</span>
              </button>
            ))}
          </div>
        ))}
      {preview && (
        <Modal open size="xwide" title={<PathText path={preview.path} />} onClose={() => setPreview(null)}>
          <div className="console srv-preview" data-outside-text>
            {preview.text.split('\n').map((line, i) => (
              <div key={i} className={i + 1 === preview.line ? 'srv-preview-line hit' : 'srv-preview-line'}>
                <span className="faint srv-ln">{i + 1}</span>
                <span>{line}</span>
              </div>
            ))}
          </div>
        </Modal>
      )}
    </div>
  );
}
