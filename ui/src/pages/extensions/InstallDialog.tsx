import { useState } from 'react';
import { FileArchive, FolderOpen } from 'lucide-react';
import { api } from '../../api';
import { useTranslate } from '../../i18n';
import { Button, Callout, Field, Segmented, pickPath, toast } from '../../kit';
import { FormModal } from './FormModal';
import { archiveExtensions, installTarget, pluginGuide, skillGuide, type InstallSource } from './model';

export function FormatGuide({ kind }: { kind: 'skill' | 'plugin' }) {
  const t = useTranslate();
  return (
    <details className="ext-guide">
      <summary className="small bold">{t('ext.install.format')}</summary>
      <pre className="console ltr" dir="ltr" style={{ maxHeight: 340, overflow: 'auto' }}>
        {kind === 'skill' ? skillGuide : pluginGuide}
      </pre>
    </details>
  );
}

export function InstallDialog({
  kind,
  open,
  root,
  onClose,
  onInstalled,
}: {
  kind: 'skill' | 'plugin';
  open: boolean;
  root: string;
  onClose: () => void;
  onInstalled: () => void;
}) {
  const t = useTranslate();
  const [via, setVia] = useState<InstallSource>('folder');
  const [source, setSource] = useState('');
  // The source is cleared whenever the dialog opens.
  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    if (open) setSource('');
  }

  const choose = (v: InstallSource) => {
    setVia(v);
    setSource('');
  };

  const pick = async () => {
    const picked =
      via === 'folder'
        ? await pickPath({ directory: true })
        : await pickPath({ title: 'Archive', filters: [{ name: 'Archive', extensions: archiveExtensions(kind) }] });
    if (typeof picked === 'string') setSource(picked);
  };

  const install = async () => {
    const names = await api.extInstall(kind, source);
    toast.ok(t('ext.install.ok', { names: names.join('، ') }));
    onInstalled();
    onClose();
  };

  return (
    <FormModal
      open={open}
      onClose={onClose}
      title={kind === 'skill' ? t('ext.skill.install') : t('ext.plugin.install')}
      okText={t('ext.install.do')}
      okClass="install-do"
      disabled={!source.trim()}
      onOk={install}
    >
      <div className="col" style={{ gap: 12 }}>
        {kind === 'plugin' && <Callout kind="warn">{t('ext.plugin.warn')}</Callout>}
        <Field label={t('ext.install.source')}>
          <Segmented
            value={via}
            options={[
              { value: 'folder', label: t('ext.install.folder') },
              { value: 'archive', label: t('ext.install.archive') },
              { value: 'git', label: t('ext.install.git') },
            ]}
            onChange={choose}
          />
        </Field>
        {via === 'git' ? (
          <input className="input ltr install-source" dir="ltr" value={source} placeholder={t('ext.install.gitPh')} onChange={(e) => setSource(e.target.value)} />
        ) : (
          <div className="row" style={{ gap: 8 }}>
            <input
              className="input ltr install-source"
              dir="ltr"
              value={source}
              placeholder={via === 'folder' ? '/path/to/folder' : '/path/to/file.zip'}
              onChange={(e) => setSource(e.target.value)}
            />
            <Button icon={via === 'folder' ? <FolderOpen size={15} /> : <FileArchive size={15} />} onClick={pick}>
              {via === 'folder' ? t('ext.install.pickFolder') : t('ext.install.pickFile')}
            </Button>
          </div>
        )}
        <div className="small muted">{t('ext.install.hint', { dir: installTarget(root, kind) })}</div>
        <FormatGuide kind={kind} />
      </div>
    </FormModal>
  );
}
