import { useState } from 'react';
import { Save } from 'lucide-react';
import { api, type Project } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { Button, Card, Field, toast } from '../../kit';
import { categories, type Category } from '../projects/model';
import { AUTO_COLOR, projectColors, tagsFromText } from './model';

const platforms = ['desktop', 'mobile', 'web', 'backend', 'library', 'unknown'];

export function NotesTab({ project, reload }: { project: Project; reload: () => void }) {
  const t = useTranslate();
  // A copy taken when the tab opens; leaving the tab drops unsaved edits.
  const [form, setForm] = useState<Project>(() => ({ ...project }));
  const [tagText, setTagText] = useState(() => (Array.isArray(project.tags) ? project.tags : []).join(', '));
  const [saving, setSaving] = useState(false);

  const set = <K extends keyof Project>(k: K, v: Project[K]) => setForm((f) => ({ ...f, [k]: v }));

  const save = async () => {
    setSaving(true);
    try {
      await api.projectUpdate({ ...form, tags: tagsFromText(tagText) });
      toast.ok(t('common.saved'));
      reload();
    } catch (e) {
      toast.err(e);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card className="notes-tab">
      <div className="grid cols-2">
        <Field label={t('common.name')}>
          <input className="input notes-name" dir="auto" value={form.name} onChange={(e) => set('name', e.target.value)} />
        </Field>
        <Field label={t('notes.platform')}>
          <select className="select notes-platform" value={form.platform} onChange={(e) => set('platform', e.target.value)}>
            {platforms.map((p) => (
              <option key={p} value={p}>
                {t(dynamicKey(`platform.${p}`))}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t('cat.label')}>
          <select className="select notes-category" value={form.category || 'none'} onChange={(e) => set('category', e.target.value === 'none' ? '' : e.target.value)}>
            {categories.map((c: Category) => (
              <option key={c || 'none'} value={c || 'none'}>
                {c === '' ? t('cat.none') : t(dynamicKey(`cat.${c}`))}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t('notes.tags')}>
          <input className="input notes-tags" dir="auto" value={tagText} onChange={(e) => setTagText(e.target.value)} />
        </Field>
      </div>
      <Field label={t('notes.color')}>
        <div className="row wrap notes-colors">
          {projectColors.map((c) => (
            <button
              key={c || 'auto'}
              type="button"
              aria-label={c || 'auto'}
              aria-pressed={(form.color ?? '') === c}
              className={(form.color ?? '') === c ? 'color-swatch active' : 'color-swatch'}
              style={{ background: c || AUTO_COLOR }}
              onClick={() => set('color', c)}
            />
          ))}
        </div>
      </Field>
      <Field label={t('notes.notes')}>
        <textarea className="textarea notes-text" dir="auto" rows={10} value={form.notes ?? ''} onChange={(e) => set('notes', e.target.value)} />
      </Field>
      <div className="row" style={{ justifyContent: 'flex-end' }}>
        <Button variant="primary" icon={<Save size={16} />} loading={saving} className="notes-save" onClick={save}>
          {t('common.save')}
        </Button>
      </div>
    </Card>
  );
}
