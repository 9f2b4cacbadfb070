import { useState } from 'react';
import { Eye, FileText, Plus, ScrollText, Shield } from 'lucide-react';
import { api, type AiRule, type PolicyFile, type Project } from '../../../api';
import { useTranslate } from '../../../i18n';
import { Button, Callout, Card, EmptyState, MarkdownView, Modal, Spinner, Switch, toast, useLoader } from '../../../kit';
import { useAppStore } from '../../../stores/appStore';
import { deleteRule, saveRule } from '../../extensions/actions';
import { RuleEditor } from '../../extensions/RuleEditor';
import { RuleRow } from '../../extensions/RuleRow';
import '../../extensions/ext.css';
import { kbText, newProjectRule } from './model';

export function RulesTab({ project }: { project: Project }) {
  const t = useTranslate();
  const navigate = useAppStore((s) => s.navigate);
  const rules = useLoader(() => api.projectAiRules(project.id), [project.id]);
  const [editing, setEditing] = useState<AiRule | null>(null);
  const [viewing, setViewing] = useState<PolicyFile | null>(null);
  const [prompt, setPrompt] = useState<string | null>(null);
  const [previewing, setPreviewing] = useState(false);

  if (rules.data === null) {
    if (rules.loading)
      return (
        <div className="center-spin">
          <Spinner size={24} />
        </div>
      );
    return null;
  }
  const { project: own, general, files, filesEnabled, candidates } = rules.data;

  const toggle = async (rule: AiRule, enabled: boolean) => {
    await saveRule({ ...rule, enabled });
    rules.reload();
  };

  const remove = async (rule: AiRule) => {
    if (await deleteRule(rule, t('ext.rule.untitled'), (name) => t('ext.rule.deleteConfirm', { name }))) rules.reload();
  };

  const setFiles = async (enabled: boolean) => {
    try {
      await api.projectPolicyFilesSet(project.id, enabled);
    } catch (e) {
      toast.err(e);
    }
    rules.reload();
  };

  const preview = async () => {
    setPreviewing(true);
    try {
      setPrompt((await api.extPreview(project.id)).prompt);
    } catch (e) {
      toast.err(e);
    } finally {
      setPreviewing(false);
    }
  };

  const row = (rule: AiRule, i: number, editable: boolean) => (
    <RuleRow
      key={rule.id}
      rule={rule}
      index={i}
      onToggle={(v) => toggle(rule, v)}
      onEdit={editable ? () => setEditing({ ...rule, projectIds: [...rule.projectIds] }) : undefined}
      onDelete={editable ? () => remove(rule) : undefined}
    />
  );

  return (
    <div className="col rules-tab" style={{ gap: 14 }}>
      <Callout icon={<Shield size={18} />}>{t('rules.projectText')}</Callout>
      <div className="grid" style={{ gridTemplateColumns: 'minmax(0, 1.2fr) minmax(0, 1fr)', alignItems: 'start' }}>
        <Card
          title={t('rules.projectTitle', { name: project.name })}
          className="rules-project"
          actions={
            <Button variant="primary" size="sm" icon={<Plus size={15} />} className="rule-new" onClick={() => setEditing(newProjectRule(project.id))}>
              {t('ext.rule.new')}
            </Button>
          }
        >
          {own.length === 0 ? (
            <EmptyState icon={<ScrollText size={36} />} title={t('rules.projectEmpty')} text={t('rules.projectEmptyText')} />
          ) : (
            <div className="col" style={{ gap: 8 }}>
              {own.map((r, i) => row(r, i, true))}
            </div>
          )}
        </Card>
        <div className="col" style={{ gap: 14 }}>
          <Card title={t('rules.files')} className="rules-files" actions={<Switch on={filesEnabled} label={t('rules.files')} onChange={setFiles} />}>
            <p className="small muted">{t('rules.filesText', { list: candidates.join(', ') })}</p>
            {files.length === 0 ? (
              <div className="small muted rules-no-files">{t('rules.noFiles')}</div>
            ) : (
              files.map((f) => (
                <div key={f.name} className="row match-row" data-file={f.name} style={{ opacity: filesEnabled ? 1 : 0.5 }}>
                  <FileText size={15} />
                  <span className="grow ltr mono cut">{f.name}</span>
                  <span className="tiny faint">{kbText(f.size)}</span>
                  <Button variant="ghost" iconOnly size="sm" icon={<Eye size={14} />} tip={t('rules.view')} onClick={() => setViewing(f)} />
                </div>
              ))
            )}
          </Card>
          <Card
            title={t('rules.general')}
            className="rules-general"
            actions={
              <Button variant="ghost" size="sm" onClick={() => navigate('extensions', { tab: 'rules' })}>
                {t('rules.manage')}
              </Button>
            }
          >
            {general.length === 0 ? (
              <div className="small muted">{t('ext.rule.empty')}</div>
            ) : (
              <div className="col" style={{ gap: 8, maxHeight: 360, overflow: 'auto' }}>
                {general.map((r, i) => row(r, i, false))}
              </div>
            )}
          </Card>
          <Button icon={<Eye size={16} />} className="rules-preview" loading={previewing} onClick={preview}>
            {t('rules.preview')}
          </Button>
        </div>
      </div>
      <RuleEditor rule={editing} onClose={() => setEditing(null)} onSaved={rules.reload} />
      <Modal open={viewing !== null} size="wide" onClose={() => setViewing(null)} title={viewing?.name}>
        {viewing && (
          <div style={{ maxHeight: 560, overflow: 'auto' }}>
            <MarkdownView text={viewing.preview} />
          </div>
        )}
      </Modal>
      <Modal open={prompt !== null} size="wide" onClose={() => setPrompt(null)} title={t('rules.preview')}>
        <pre className="console ext-prompt" tabIndex={0} role="region" aria-label={t('rules.preview')}>{prompt ? prompt : t('common.empty')}</pre>
      </Modal>
    </div>
  );
}
