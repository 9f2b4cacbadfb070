// Scope and source controls shared by rules, skills and plugins.
import { useState } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Globe } from 'lucide-react';
import { api, type ExtKind, type ExtState, type Project, type Provenance } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Checkbox, Field, PathText, Segmented } from '../../kit';
import { FormModal } from './FormModal';
import { filterProjects, SCOPE_SEARCH_FROM, scopeBadge, sourceBadge, toggleId } from './model';

export function ScopeBadge({ scope, projectIds, projects }: { scope: string; projectIds: string[]; projects: Project[] }) {
  const t = useTranslate();
  const m = scopeBadge(scope, projectIds, projects);
  switch (m.kind) {
    case 'global':
      return (
        <Badge kind="accent" className="scope-badge">
          <Globe size={12} />
          {t('ext.scope.global')}
        </Badge>
      );
    case 'none':
      return (
        <Badge kind="warn" className="scope-badge">
          {t('ext.scope.none')}
        </Badge>
      );
    case 'names':
      return (
        <span title={m.tip}>
          <Badge kind="info" className="scope-badge">
            <bdi>{m.text}</bdi>
          </Badge>
        </span>
      );
    case 'count':
      return (
        <span title={m.tip}>
          <Badge kind="info" className="scope-badge">
            {t('ext.scope.count', { n: m.n })}
          </Badge>
        </span>
      );
  }
}

export function SourceBadge({ source }: { source: Provenance | null | undefined }) {
  const t = useTranslate();
  const m = sourceBadge(source);
  if (!m) return null;
  return (
    <span title={m.tip || undefined}>
      <Badge kind={m.kind} className="source-badge">
        {t(m.key)}
      </Badge>
    </span>
  );
}

export interface Scoped {
  scope: string;
  projectIds: string[];
}

export function ScopePicker<S extends Scoped>({ value, onChange, projects }: { value: S; onChange: (v: S) => void; projects: Project[] }) {
  const t = useTranslate();
  const [query, setQuery] = useState('');
  const isProjects = value.scope === 'projects';
  const shown = filterProjects(projects, query);
  return (
    <Field label={t('ext.scope.title')} hint={isProjects ? t('ext.scope.hint') : undefined}>
      <div className="col" style={{ gap: 8 }}>
        <Segmented
          value={isProjects ? 'projects' : 'global'}
          options={[
            { value: 'global', label: t('ext.scope.global') },
            { value: 'projects', label: t('ext.scope.projects') },
          ]}
          onChange={(scope) => onChange({ ...value, scope })}
        />
        <AnimatePresence initial={false}>
          {isProjects && (
            <motion.div
              className="ext-scope-list"
              initial={{ height: 0, opacity: 0 }}
              animate={{ height: 'auto', opacity: 1 }}
              exit={{ height: 0, opacity: 0 }}
              transition={{ duration: 0.2 }}
            >
              {projects.length >= SCOPE_SEARCH_FROM && (
                <input className="input ext-scope-search" value={query} placeholder={t('common.search')} onChange={(e) => setQuery(e.target.value)} />
              )}
              {projects.length === 0 && <div className="small muted">{t('ext.scope.noProjects')}</div>}
              {shown.map((p) => {
                const on = value.projectIds.includes(p.id);
                return (
                  <div
                    key={p.id}
                    className="ext-scope-item"
                    data-project={p.id}
                    role="button"
                    tabIndex={-1}
                    onClick={() => onChange({ ...value, projectIds: toggleId(value.projectIds, p.id) })}
                  >
                    <Checkbox on={on} label={p.name} onChange={() => onChange({ ...value, projectIds: toggleId(value.projectIds, p.id) })} />
                    <span className="bold">
                      <bdi>{p.name}</bdi>
                    </span>
                    <span className="tiny faint ltr cut">
                      <PathText path={p.path} />
                    </span>
                  </div>
                );
              })}
            </motion.div>
          )}
        </AnimatePresence>
      </div>
    </Field>
  );
}

export interface ScopeTarget {
  kind: ExtKind;
  id: string;
  name: string;
  state: ExtState;
}

export function ScopeDialog({ target, projects, onClose, onSaved }: { target: ScopeTarget | null; projects: Project[]; onClose: () => void; onSaved: () => void }) {
  const t = useTranslate();
  const [draft, setDraft] = useState<ExtState | null>(null);
  const [opened, setOpened] = useState<ScopeTarget | null>(null);
  // A copy of the item's state is taken each time the dialog opens on an item.
  if (opened !== target) {
    setOpened(target);
    setDraft(target ? { ...target.state, projectIds: [...(target.state.projectIds ?? [])] } : null);
  }
  const save = async () => {
    if (!target || !draft) return;
    await api.extSetState(target.kind, target.id, draft);
    onClose();
    onSaved();
  };
  return (
    <FormModal open={target !== null} onClose={onClose} title={target ? `${t('ext.scope.title')} — ${target.name}` : ''} okClass="scope-save" onOk={save}>
      {draft && <ScopePicker value={draft} onChange={setDraft} projects={projects} />}
    </FormModal>
  );
}
