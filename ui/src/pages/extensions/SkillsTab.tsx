import { useState, type CSSProperties } from 'react';
import { motion } from 'motion/react';
import { Download, FolderOpen, Pencil, Plus, Sparkles, Target, Trash2 } from 'lucide-react';
import { api, type ExtState, type Project, type SkillInfo } from '../../api';
import { useTranslate } from '../../i18n';
import { Badge, Button, Callout, CodeEditor, EmptyState, Field, Segmented, Switch, toast } from '../../kit';
import { PLUGIN_COLOR, SKILL_COLOR } from './model';
import { FormModal } from './FormModal';
import { InstallDialog } from './InstallDialog';
import { changeState, openItemFolder, removeItem } from './actions';
import { ScopeBadge, ScopeDialog, SourceBadge, type ScopeTarget } from './scope';

export function SkillsTab({ skills, root, projects, reload }: { skills: SkillInfo[]; root: string; projects: Project[]; reload: () => void }) {
  const t = useTranslate();
  const [installing, setInstalling] = useState(false);
  const [creating, setCreating] = useState(false);
  const [scopeOf, setScopeOf] = useState<ScopeTarget | null>(null);
  const [editing, setEditing] = useState<{ skill: SkillInfo; text: string } | null>(null);

  const saveState = (skill: SkillInfo, patch: Partial<ExtState>) => changeState('skill', skill, patch).then(reload);

  const edit = async (skill: SkillInfo) => {
    try {
      setEditing({ skill, text: await api.extSkillRead(skill.id) });
    } catch (e) {
      toast.err(e);
    }
  };

  const remove = async (skill: SkillInfo) => {
    if (await removeItem('skill', skill.id, t('ext.skill.deleteConfirm', { name: skill.name }))) reload();
  };

  const installButton = (
    <Button variant="primary" icon={<Download size={16} />} className="skill-install" onClick={() => setInstalling(true)}>
      {t('ext.skill.install')}
    </Button>
  );

  return (
    <div className="col ext-skills" style={{ gap: 14 }}>
      <div className="row wrap" style={{ gap: 8 }}>
        {installButton}
        <Button icon={<Plus size={16} />} className="skill-create" onClick={() => setCreating(true)}>
          {t('ext.skill.create')}
        </Button>
        <Button variant="ghost" icon={<FolderOpen size={16} />} onClick={() => openItemFolder('skill', null)}>
          {t('common.open')}
        </Button>
      </div>
      <Callout>{t('ext.skill.modeHint')}</Callout>
      {skills.length === 0 ? (
        <EmptyState icon={<Sparkles size={40} />} title={t('ext.skill.empty')} text={t('ext.skill.emptyText')} action={installButton} />
      ) : (
        <div className="ext-grid">
          {skills.map((skill, i) => {
            const fromPlugin = !!skill.pluginId;
            return (
              <motion.div
                key={skill.id}
                className={skill.state.enabled ? 'card ext-card' : 'card ext-card off'}
                data-skill={skill.id}
                style={{ '--ext-color': fromPlugin ? PLUGIN_COLOR : SKILL_COLOR } as CSSProperties}
                initial={{ opacity: 0, y: 10 }}
                animate={{ opacity: 1, y: 0 }}
                transition={{ duration: 0.3, delay: i * 0.025 }}
              >
                <div className="ext-card-head">
                  <span className="ext-card-icon">
                    <Sparkles size={18} />
                  </span>
                  <div className="grow" style={{ minWidth: 0 }}>
                    <div className="bold cut" dir="auto" title={skill.name}>
                      {skill.name}
                    </div>
                    <div className="tiny faint ltr cut">{skill.id}</div>
                  </div>
                  <Switch on={skill.state.enabled} disabled={fromPlugin} label={skill.name} onChange={(enabled) => saveState(skill, { enabled })} />
                </div>
                <div className={skill.description ? 'ext-card-desc small' : 'ext-card-desc small warn-text'} dir="auto">
                  {skill.description || t('ext.skill.noDesc')}
                </div>
                <div className="row wrap" style={{ gap: 6 }}>
                  {fromPlugin ? (
                    <Badge kind="info">{t('ext.skill.fromPlugin', { name: skill.pluginName ?? '' })}</Badge>
                  ) : (
                    <>
                      <Badge>{t('ext.skill.user')}</Badge>
                      <SourceBadge source={skill.source} />
                    </>
                  )}
                  <ScopeBadge scope={skill.state.scope} projectIds={skill.state.projectIds ?? []} projects={projects} />
                  {skill.files.length > 0 && <Badge className="ext-chip">{t('ext.skill.files', { n: skill.files.length })}</Badge>}
                </div>
                {fromPlugin && <div className="tiny muted">{t('ext.skill.pluginManaged')}</div>}
                <div className="ext-card-foot">
                  <Segmented
                    value={skill.state.mode === 'always' ? 'always' : 'auto'}
                    options={[
                      { value: 'auto', label: t('ext.skill.mode.auto') },
                      { value: 'always', label: t('ext.skill.mode.always') },
                    ]}
                    onChange={(mode) => saveState(skill, { mode })}
                  />
                  <span className="grow" />
                  {!fromPlugin && (
                    <Button variant="ghost" iconOnly icon={<Target size={15} />} tip={t('ext.scope.title')} className="skill-scope" onClick={() => setScopeOf({ kind: 'skill', id: skill.id, name: skill.name, state: skill.state })} />
                  )}
                  <Button variant="ghost" iconOnly icon={<Pencil size={15} />} tip={t('ext.skill.edit')} className="skill-edit" onClick={() => edit(skill)} />
                  <Button variant="ghost" iconOnly icon={<FolderOpen size={15} />} tip={t('common.open')} onClick={() => openItemFolder('skill', skill.id)} />
                  {!fromPlugin && (
                    <Button variant="ghost" iconOnly icon={<Trash2 size={15} />} tip={t('common.delete')} className="skill-delete" onClick={() => remove(skill)} />
                  )}
                </div>
              </motion.div>
            );
          })}
        </div>
      )}
      <InstallDialog kind="skill" open={installing} root={root} onClose={() => setInstalling(false)} onInstalled={reload} />
      <CreateSkillDialog open={creating} onClose={() => setCreating(false)} onSaved={reload} />
      <ScopeDialog target={scopeOf} projects={projects} onClose={() => setScopeOf(null)} onSaved={reload} />
      {editing && (
        <EditSkillDialog
          skill={editing.skill}
          text={editing.text}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            reload();
          }}
        />
      )}
    </div>
  );
}

function CreateSkillDialog({ open, onClose, onSaved }: { open: boolean; onClose: () => void; onSaved: () => void }) {
  const t = useTranslate();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [body, setBody] = useState('');

  const save = async () => {
    await api.extSkillCreate(name, description, body);
    toast.ok(t('common.saved'));
    onClose();
    setName('');
    setDescription('');
    setBody('');
    onSaved();
  };

  return (
    <FormModal open={open} onClose={onClose} title={t('ext.skill.create')} okClass="skill-create-save" disabled={!name.trim() || !body.trim()} onOk={save}>
      <div className="col ext-editor" style={{ gap: 12 }}>
        <Field label={t('ext.skill.name')}>
          <input className="input ltr skill-name-input" dir="ltr" value={name} placeholder={t('ext.skill.namePh')} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label={t('ext.skill.description')}>
          <textarea className="textarea skill-desc-input" rows={2} dir="auto" value={description} placeholder={t('ext.skill.descriptionPh')} onChange={(e) => setDescription(e.target.value)} />
        </Field>
        <Field label={t('ext.skill.body')}>
          <div className="skill-body-editor" style={{ height: 280 }}>
            <CodeEditor path="SKILL.md" value={body} onChange={setBody} />
          </div>
        </Field>
      </div>
    </FormModal>
  );
}

function EditSkillDialog({ skill, text, onClose, onSaved }: { skill: SkillInfo; text: string; onClose: () => void; onSaved: () => void }) {
  const t = useTranslate();
  const [content, setContent] = useState(text);
  const save = async () => {
    await api.extSkillWrite(skill.id, content);
    toast.ok(t('common.saved'));
    onSaved();
  };
  return (
    <FormModal open size="xwide" onClose={onClose} title={`${t('ext.skill.edit')} — ${skill.name}`} okClass="skill-edit-save" onOk={save}>
      <div className="skill-edit-editor" style={{ height: 520 }}>
        <CodeEditor path="SKILL.md" value={content} onChange={setContent} onSave={() => void save().catch((e) => toast.err(e))} />
      </div>
    </FormModal>
  );
}
