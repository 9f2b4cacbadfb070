// The add/edit form of a server. The page of one server uses it too.
import { useEffect, useRef, useState } from 'react';
import { FolderOpen, ShieldCheck } from 'lucide-react';
import { api, type Server, type ServerInput } from '../../api';
import { errorMessage, savedWithoutSecret } from '../../api/errors';
import { dynamicKey, useTranslate } from '../../i18n';
import { describeError } from '../../i18n/describeError';
import { Button, Field, Modal, Segmented, Switch, pickPath, toast } from '../../kit';
import { SERVER_KINDS, formFor, portFrom, saveInput } from './model';

export interface ServerDialogProps {
  open: boolean;
  server: Server | null;
  onClose: () => void;
  onSaved: (saved: Server) => void;
  // The record was written but a secret was not: the dialog stays open on it.
  onStored?: (id: string) => void;
}

type SecretField = 'password' | 'passphrase' | 'sudoPassword';

export function ServerDialog({ open, server, onClose, onSaved, onStored }: ServerDialogProps) {
  const t = useTranslate();
  const [form, setForm] = useState<ServerInput>(() => formFor(server));
  const [portText, setPortText] = useState(() => String(formFor(server).port));
  const [saving, setSaving] = useState(false);
  const wasOpen = useRef(false);

  // The form starts over each time the dialog opens; edits made while it stays open are kept.
  useEffect(() => {
    if (open && !wasOpen.current) {
      const f = formFor(server);
      setForm(f);
      setPortText(String(f.port));
    }
    wasOpen.current = open;
  }, [open, server]);

  const set = <K extends keyof ServerInput>(k: K, v: ServerInput[K]) => setForm((f) => ({ ...f, [k]: v }));

  const save = async () => {
    setSaving(true);
    try {
      const saved = await api.serverSave(saveInput({ ...form, port: portFrom(portText) }));
      toast.ok(t('common.saved'));
      onSaved(saved);
      onClose();
    } catch (e) {
      const partial = savedWithoutSecret(errorMessage(e));
      if (!partial) {
        toast.err(e);
        return;
      }
      // The server is stored now: saving again edits it instead of adding a second one.
      const id = form.id ?? partial.id;
      setForm((f) => ({ ...f, id }));
      onStored?.(id);
      toast.errText(`${t('err.SAVED_WITHOUT_SECRET')} — ${describeError(partial.cause)}`);
    } finally {
      setSaving(false);
    }
  };

  const browseKey = async () => {
    try {
      const picked = await pickPath({ directory: false, multiple: false });
      if (typeof picked === 'string') set('keyPath', picked);
    } catch (e) {
      toast.err(e);
    }
  };

  const secret = (field: SecretField, label: string, stored: boolean, optional: boolean) => (
    <Field label={optional ? `${label} (${t('common.optional')})` : label} hint={stored ? t('srv.secretStored') : undefined}>
      <input
        className="input"
        type="password"
        autoComplete="new-password"
        data-field={field}
        placeholder={stored ? '••••••••' : undefined}
        value={form[field] ?? ''}
        // Typing makes the field count, even when it is emptied again: that deletes the stored secret.
        onChange={(e) => set(field, e.target.value)}
      />
    </Field>
  );

  return (
    <Modal
      open={open}
      onClose={onClose}
      size="wide"
      title={server ? t('srv.edit') : t('srv.add')}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" className="srv-save" loading={saving} onClick={save}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div className="srv-form">
        <div className="srv-form-cols">
          <Field label={t('srv.f.name')}>
            <input className="input" data-field="name" placeholder="My VPS" value={form.name} onChange={(e) => set('name', e.target.value)} />
          </Field>
          <Field label={t('srv.f.kind')}>
            <select className="select" data-field="kind" value={form.kind} onChange={(e) => set('kind', e.target.value)}>
              {SERVER_KINDS.map((k) => (
                <option key={k} value={k}>
                  {t(dynamicKey(`srv.kind.${k}`))}
                </option>
              ))}
            </select>
          </Field>
          <Field label={t('srv.f.host')}>
            <input className="input mono" data-field="host" placeholder="203.0.113.10" value={form.host} onChange={(e) => set('host', e.target.value)} />
          </Field>
          <Field label={t('srv.f.port')}>
            <input className="input mono" data-field="port" type="number" min={1} max={65535} value={portText} onChange={(e) => setPortText(e.target.value)} />
          </Field>
          <Field label={t('srv.f.username')}>
            <input className="input mono" data-field="username" value={form.username} onChange={(e) => set('username', e.target.value)} />
          </Field>
          <Field label={t('srv.f.auth')}>
            <Segmented
              value={form.authType === 'key' ? 'key' : 'password'}
              onChange={(v) => set('authType', v)}
              options={[
                { value: 'password', label: t('srv.f.auth.password') },
                { value: 'key', label: t('srv.f.auth.key') },
              ]}
            />
          </Field>
        </div>
        {form.authType === 'key' ? (
          <div className="srv-form-cols">
            <Field label={t('srv.f.keyPath')}>
              <div className="row">
                <input
                  className="input mono grow"
                  data-field="keyPath"
                  placeholder="~/.ssh/id_ed25519"
                  value={form.keyPath ?? ''}
                  onChange={(e) => set('keyPath', e.target.value)}
                />
                <Button icon={<FolderOpen size={15} />} className="srv-browse-key" onClick={browseKey}>
                  {t('srv.browseKey')}
                </Button>
              </div>
            </Field>
            {secret('passphrase', t('srv.f.passphrase'), !!server?.hasPassphrase, true)}
          </div>
        ) : (
          secret('password', t('srv.f.password'), !!server?.hasPassword, false)
        )}
        <div className="card flat srv-sudo">
          <div className="row">
            <div className="grow">
              <div className="srv-sudo-label">{t('srv.f.useSudo')}</div>
              <div className="small faint">{t('srv.f.useSudoHint')}</div>
            </div>
            <Switch on={form.useSudo} onChange={(v) => set('useSudo', v)} label={t('srv.f.useSudo')} />
          </div>
          {form.useSudo && secret('sudoPassword', t('srv.f.sudoPassword'), !!server?.hasSudoPassword, true)}
        </div>
        <div className="srv-form-cols">
          <Field label={t('srv.f.defaultPath')}>
            <input className="input mono" data-field="defaultPath" value={form.defaultPath} onChange={(e) => set('defaultPath', e.target.value)} />
          </Field>
          <Field label={t('srv.f.notes')}>
            <input className="input" data-field="notes" value={form.notes} onChange={(e) => set('notes', e.target.value)} />
          </Field>
        </div>
        <div className="row small faint srv-secrets-note">
          <ShieldCheck size={15} />
          <span>{t('set.sec.secrets')}</span>
        </div>
      </div>
    </Modal>
  );
}
