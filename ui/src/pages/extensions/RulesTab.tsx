import { useState } from 'react';
import { Plus, RotateCcw, ScrollText } from 'lucide-react';
import { api, type AiRule, type Project } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, EmptyState, confirmDialog, formatNumber, toast } from '../../kit';
import { deleteRule, saveRule } from './actions';
import { emptyRule, ruleTemplates } from './model';
import { RuleEditor } from './RuleEditor';
import { RuleRow } from './RuleRow';
import { ScopeBadge } from './scope';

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
            <RuleRow
              key={rule.id}
              rule={rule}
              index={i}
              card
              badges={
                <>
                  <ScopeBadge scope={rule.scope} projectIds={rule.projectIds} projects={projects} />
                  {rule.priority !== 0 && <Badge className="rule-priority">{formatNumber(rule.priority)}</Badge>}
                </>
              }
              onToggle={(v) => toggle(rule, v)}
              onEdit={() => setEditing({ ...rule, projectIds: [...rule.projectIds] })}
              onDelete={() => remove(rule)}
            />
          ))}
        </div>
      )}
      <RuleEditor rule={editing} projects={projects} onClose={() => setEditing(null)} onSaved={reload} />
    </div>
  );
}
