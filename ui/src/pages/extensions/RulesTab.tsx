import { useState } from 'react';
import { motion } from 'motion/react';
import { Pencil, Plus, RotateCcw, ScrollText, Trash2 } from 'lucide-react';
import { api, type AiRule, type Project } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, EmptyState, Field, Modal, Switch, confirmDialog, toast } from '../../kit';
import { deleteRule, saveRule } from './actions';
import { emptyRule, priorityOf, ruleTemplates } from './model';
import { ScopeBadge, ScopePicker } from './scope';

export function RulesTab({ rules, projects, reload }: { rules: AiRule[]; projects: Project[]; reload: () => void }) {
  const t = useTranslate();
  const [editing, setEditing] = useState<AiRule | null>(null);

  const restore = async () => {
    const reset = await confirmDialog(t('rules.restoreConfirm'));
    try {
      const n = await api.rulesRestoreDefaults(reset);
      toast.ok(t('rules.restored', { n }));
    } catch (e) {
      toast.err(e);
    }
    reload();
  };

  const toggle = async (rule: AiRule, enabled: boolean) => {
    await saveRule({ ...rule, enabled });
    reload();
  };

  const remove = async (rule: AiRule) => {
    if (await deleteRule(rule, t('ext.rule.untitled'), (name) => t('ext.rule.deleteConfirm', { name }))) reload();
  };

  return (
    <div className="col ext-rules" style={{ gap: 14 }}>
      <div className="row wrap" style={{ gap: 8 }}>
        <Button variant="primary" icon={<Plus size={16} />} className="rule-new" onClick={() => setEditing(emptyRule())}>
          {t('ext.rule.new')}
        </Button>
        <Button icon={<RotateCcw size={15} />} className="rules-restore" onClick={restore}>
          {t('rules.restore')}
        </Button>
        <span className="small muted">{t('ext.rule.templates')}:</span>
        {ruleTemplates.map((tpl) => (
          <Button key={tpl.title} size="sm" className="rule-template" onClick={() => setEditing({ ...emptyRule(), title: t(tpl.title), content: t(tpl.text) })}>
            {t(tpl.title)}
          </Button>
        ))}
      </div>
      <Callout>{t('ext.rule.howItWorks')}</Callout>
      {rules.length === 0 ? (
        <EmptyState
          icon={<ScrollText size={40} />}
          title={t('ext.rule.empty')}
          text={t('ext.rule.emptyText')}
          action={
            <Button variant="primary" icon={<Plus size={16} />} onClick={() => setEditing(emptyRule())}>
              {t('ext.rule.new')}
            </Button>
          }
        />
      ) : (
        <div className="col" style={{ gap: 8 }}>
          {rules.map((rule, i) => (
            <motion.div
              key={rule.id}
              className={rule.enabled ? 'card ext-rule' : 'card ext-rule off'}
              data-rule={rule.id}
              initial={{ opacity: 0, y: 6 }}
              animate={{ opacity: 1, y: 0 }}
              transition={{ duration: 0.25, delay: i * 0.02 }}
            >
              <div className="ext-rule-num">{i + 1}</div>
              <div className="grow" style={{ minWidth: 0 }}>
                <div className="row wrap" style={{ gap: 6 }}>
                  <span className="bold ext-rule-title" dir="auto">
                    {rule.title || t('ext.rule.untitled')}
                  </span>
                  {rule.builtin && <Badge kind="info">{t('rules.builtin')}</Badge>}
                  <ScopeBadge scope={rule.scope} projectIds={rule.projectIds} projects={projects} />
                  {rule.priority !== 0 && <Badge className="rule-priority">{rule.priority}</Badge>}
                </div>
                <div className="ext-rule-text small" dir="auto">
                  {rule.content}
                </div>
              </div>
              <div className="row" style={{ gap: 4 }}>
                <Switch on={rule.enabled} label={rule.title || t('ext.rule.untitled')} onChange={(v) => toggle(rule, v)} />
                <Button variant="ghost" iconOnly icon={<Pencil size={15} />} tip={t('common.edit')} className="rule-edit" onClick={() => setEditing({ ...rule, projectIds: [...rule.projectIds] })} />
                <Button variant="ghost" iconOnly icon={<Trash2 size={15} />} tip={t('common.delete')} className="rule-delete" onClick={() => remove(rule)} />
              </div>
            </motion.div>
          ))}
        </div>
      )}
      <RuleEditor rule={editing} projects={projects} onClose={() => setEditing(null)} onSaved={reload} />
    </div>
  );
}

function RuleEditor({ rule, projects, onClose, onSaved }: { rule: AiRule | null; projects: Project[]; onClose: () => void; onSaved: () => void }) {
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
  const [busy, setBusy] = useState(false);
  if (!draft) return <Modal open={false} onClose={onClose} />;

  const save = async () => {
    setBusy(true);
    const ok = await saveRule({ ...draft, priority: priorityOf(priority) });
    setBusy(false);
    if (!ok) return;
    toast.ok(t('common.saved'));
    onClose();
    onSaved();
  };

  return (
    <Modal
      open
      size="wide"
      onClose={onClose}
      title={draft.id ? t('ext.rule.edit') : t('ext.rule.new')}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" className="rule-save" loading={busy} disabled={draft.content.trim() === ''} onClick={save}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div className="col ext-editor" style={{ gap: 12 }}>
        <div className="row" style={{ gap: 10, alignItems: 'flex-start' }}>
          <div className="grow">
            <Field label={t('ext.rule.title')}>
              <input className="input rule-title-input" dir="auto" value={draft.title} placeholder={t('ext.rule.titlePh')} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
            </Field>
          </div>
          <div style={{ width: 140 }}>
            <Field label={t('ext.rule.priority')} help={t('ext.rule.priorityHint')}>
              <input className="input ltr rule-priority-input" type="number" value={priority} onChange={(e) => setPriority(e.target.value)} />
            </Field>
          </div>
        </div>
        <Field label={t('ext.rule.content')}>
          <textarea
            className="textarea rule-content-input"
            rows={6}
            dir="auto"
            value={draft.content}
            placeholder={t('ext.rule.contentPh')}
            onChange={(e) => setDraft({ ...draft, content: e.target.value })}
          />
        </Field>
        <ScopePicker value={draft} onChange={setDraft} projects={projects} />
        <div className="row" style={{ gap: 8 }}>
          <Switch on={draft.enabled} label={t('ext.enabled')} onChange={(enabled) => setDraft({ ...draft, enabled })} />
          <span className="small">{draft.enabled ? t('ext.enabled') : t('ext.disabled')}</span>
        </div>
      </div>
    </Modal>
  );
}
