import { useId, useState } from 'react';
import { Bot, Download } from 'lucide-react';
import { api } from '../../api';
import { errorMessage, savedWithoutSecret } from '../../api/errors';
import { useTranslate } from '../../i18n';
import { describeError } from '../../i18n/describeError';
import { Button, Field, Modal, Switch, toast } from '../../kit';
import { CliAccountPanel } from './CliAccountPanel';
import {
  applyPreset,
  canSave,
  cliModelSuggestions,
  isCliKind,
  isLocalAddress,
  keyPlaceholder,
  presetActive,
  providerKinds,
  providerPresets,
  saveInput,
  type ProviderForm,
} from './aiModel';

const kindLabel = {
  openai: 'set.ai.kind.openai',
  anthropic: 'set.ai.kind.anthropic',
  'claude-cli': 'cli.kind.claude',
  'gemini-cli': 'cli.kind.gemini',
} as const;

export function ProviderDialog({ open, initial, onClose, onSaved }: { open: boolean; initial: ProviderForm; onClose: () => void; onSaved: () => void }) {
  const t = useTranslate();
  const [form, setForm] = useState<ProviderForm>(initial);
  const [models, setModels] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);
  const listId = useId();

  // Every opening starts from the record it was given, taken while rendering so the first frame of
  // the dialog already shows it.
  const [shown, setShown] = useState<ProviderForm | null>(null);
  const wanted = open ? initial : null;
  if (shown !== wanted) {
    setShown(wanted);
    if (wanted) {
      setForm(wanted);
      setModels(null);
    }
  }

  const patch = (p: Partial<ProviderForm>) => setForm((f) => ({ ...f, ...p }));
  const cli = isCliKind(form.kind);

  const store = async (): Promise<string> => {
    try {
      const id = await api.aiProviderSave(saveInput(form));
      patch({ id });
      return id;
    } catch (e) {
      const partial = savedWithoutSecret(errorMessage(e));
      if (partial) {
        // The provider is stored now: saving again edits it instead of adding a second one.
        patch({ id: form.id ?? partial.id });
        onSaved();
      }
      throw e;
    }
  };

  const failed = (e: unknown) => {
    const partial = savedWithoutSecret(errorMessage(e));
    if (partial) toast.errText(`${t('set.ai.savedWithoutKey')} — ${describeError(partial.cause)}`);
    else toast.err(e);
  };

  const save = async () => {
    setBusy(true);
    try {
      await store();
      toast.ok(t('common.saved'));
      onSaved();
      onClose();
    } catch (e) {
      failed(e);
    } finally {
      setBusy(false);
    }
  };

  // Fetching needs a stored provider: a new one is created by it.
  const fetchModels = async () => {
    setBusy(true);
    try {
      const id = await store();
      onSaved();
      setModels(await api.aiModels(id));
    } catch (e) {
      failed(e);
    } finally {
      setBusy(false);
    }
  };

  const suggestions = cli ? (cliModelSuggestions[form.kind] ?? []) : (models ?? []);

  return (
    <Modal
      open={open}
      onClose={onClose}
      size="wide"
      title={t(initial.id ? 'set.ai.edit' : 'set.ai.add')}
      icon={<Bot size={20} />}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" className="provider-save" disabled={!canSave(form)} loading={busy} onClick={save}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <Field label={t('set.ai.preset')}>
        <div className="row wrap preset-row">
          {providerPresets.map((p) => (
            <Button key={p.name} size="sm" variant={presetActive(form, p) ? 'primary' : 'ghost'} onClick={() => setForm((f) => applyPreset(f, p))}>
              {p.name}
            </Button>
          ))}
        </div>
      </Field>
      <div className="grid cols-2">
        <Field label={t('common.name')}>
          <input className="input provider-name" dir="auto" value={form.name} onChange={(e) => patch({ name: e.target.value })} />
        </Field>
        <Field label={t('set.ai.kind')}>
          <select className="select provider-kind" value={form.kind} onChange={(e) => patch({ kind: e.target.value })}>
            {providerKinds.map((k) => (
              <option key={k} value={k}>
                {t(kindLabel[k])}
              </option>
            ))}
          </select>
        </Field>
      </div>
      {cli ? (
        <>
          <CliAccountPanel form={form} onChange={patch} />
          <Field label={t('set.ai.model')} hint={t('cli.modelHint')}>
            <input
              className="input mono ltr provider-model"
              list={listId}
              placeholder={form.kind === 'claude-cli' ? 'sonnet / opus' : 'gemini-2.5-pro'}
              value={form.model}
              onChange={(e) => patch({ model: e.target.value })}
            />
          </Field>
          <div className="row wrap" style={{ marginBottom: 14 }}>
            {suggestions.map((m) => (
              <Button key={m} size="sm" variant={m === form.model ? 'primary' : 'ghost'} onClick={() => patch({ model: m })}>
                <bdi dir="ltr">{m}</bdi>
              </Button>
            ))}
          </div>
        </>
      ) : (
        <>
          <Field label={t('set.ai.baseUrl')}>
            <input className="input mono ltr provider-base" value={form.baseUrl} onChange={(e) => patch({ baseUrl: e.target.value })} />
          </Field>
          <Field
            label={t('set.ai.apiKey')}
            hint={form.hasKey ? t('srv.secretStored') : isLocalAddress(form.baseUrl) ? t('set.ai.apiKeyLocal') : undefined}
          >
            <input
              className="input mono ltr provider-key"
              type="password"
              autoComplete="off"
              placeholder={keyPlaceholder(form)}
              value={form.apiKey ?? ''}
              onChange={(e) => patch({ apiKey: e.target.value })}
            />
          </Field>
          <Field label={t('set.ai.model')}>
            <div className="row">
              <input className="input mono ltr grow provider-model" aria-label={t('set.ai.model')} list={listId} value={form.model} onChange={(e) => patch({ model: e.target.value })} />
              <Button icon={<Download size={15} />} className="provider-fetch" disabled={!form.baseUrl.trim() || busy} onClick={fetchModels}>
                {t('set.ai.fetchModels')}
              </Button>
            </div>
            {models && <div className="hint provider-count">{t('set.ai.modelCount', { n: models.length })}</div>}
          </Field>
          <Field label={`${t('set.ai.temperature')}: ${form.temperature}`}>
            <input
              type="range"
              min={0}
              max={1.5}
              step={0.05}
              value={form.temperature}
              onChange={(e) => patch({ temperature: Math.round(Number(e.target.value) * 100) / 100 })}
            />
          </Field>
          <Field label={t('set.ai.maxTokens')}>
            <input
              className="input ltr provider-max"
              type="number"
              min={0}
              value={form.maxTokens || ''}
              onChange={(e) => patch({ maxTokens: Math.max(0, Math.floor(Number(e.target.value) || 0)) })}
            />
          </Field>
        </>
      )}
      <datalist id={listId}>
        {suggestions.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
      <div className="row">
        <span className="grow bold small">{t('set.ai.default')}</span>
        <Switch on={form.isDefault} onChange={(v) => patch({ isDefault: v })} label={t('set.ai.default')} />
      </div>
    </Modal>
  );
}
