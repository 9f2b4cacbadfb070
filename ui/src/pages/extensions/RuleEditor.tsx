import { useState } from 'react';
import { api, type AiRule, type Project } from '../../api';
import { useTranslate } from '../../i18n';
import { Field, Switch, toast } from '../../kit';
import { FormModal } from './FormModal';
import { priorityOf } from './model';
import { ScopePicker } from './scope';

// The rule editor of the extensions page (with priority and scope), or, given no project list, the
// shorter one of a project's rules tab, whose new rules are already scoped to the project.
export function RuleEditor({ rule, projects, onClose, onSaved }: { rule: AiRule | null; projects?: Project[]; onClose: () => void; onSaved: () => void }) {
  const t = useTranslate();
  const [draft, setDraft] = useState<AiRule | null>(null);
  const [priority, setPriority] = useState('');
  // Each opening edits a fresh copy of the rule it was given.
  const [opened, setOpened] = useState<AiRule | null>(null);
  if (opened !== rule) {
    setOpened(rule);
    setDraft(rule);
    setPriority(rule ? String(rule.priority) : '');
  }
  if (!draft) return null;
  const full = projects !== undefined;

  const save = async () => {
    await api.extRuleSave(full ? { ...draft, priority: priorityOf(priority) } : draft);
    toast.ok(t('common.saved'));
    onClose();
    onSaved();
  };

  const title = (
    <Field label={t('ext.rule.title')}>
      <input className="input rule-title-input" dir="auto" value={draft.title} placeholder={full ? t('ext.rule.titlePh') : undefined} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
    </Field>
  );
  return (
    <FormModal open onClose={onClose} title={draft.id ? t('ext.rule.edit') : t('ext.rule.new')} okClass="rule-save" disabled={draft.content.trim() === ''} onOk={save}>
      <div className="col ext-editor" style={{ gap: 12 }}>
        {full ? (
          <div className="row" style={{ gap: 10, alignItems: 'flex-start' }}>
            <div className="grow">{title}</div>
            <div style={{ width: 140 }}>
              <Field label={t('ext.rule.priority')} help={t('ext.rule.priorityHint')}>
                <input className="input ltr rule-priority-input" type="number" value={priority} onChange={(e) => setPriority(e.target.value)} />
              </Field>
            </div>
          </div>
        ) : (
          title
        )}
        <Field label={t('ext.rule.content')} hint={full ? undefined : t('rules.contentHint')}>
          <textarea
            className="textarea rule-content-input"
            rows={full ? 6 : 8}
            dir="auto"
            value={draft.content}
            placeholder={full ? t('ext.rule.contentPh') : undefined}
            onChange={(e) => setDraft({ ...draft, content: e.target.value })}
          />
        </Field>
        {full && <ScopePicker value={draft} onChange={setDraft} projects={projects} />}
        <div className="row" style={{ gap: 8 }}>
          <Switch on={draft.enabled} label={full ? t('ext.enabled') : t('common.enable')} onChange={(enabled) => setDraft({ ...draft, enabled })} />
          <span className="small">{full ? t(draft.enabled ? 'ext.enabled' : 'ext.disabled') : t('common.enable')}</span>
        </div>
      </div>
    </FormModal>
  );
}
