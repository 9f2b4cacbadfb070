import { useEffect, useState, type ReactNode } from 'react';
import { Brain, ChevronDown, Cpu, ShieldCheck } from 'lucide-react';
import { api, type AiProvider, type ChatOpts } from '../../api';
import { dynamicKey, useTranslate } from '../../i18n';
import { confirmDialog } from '../../kit';
import { CLI_MODELS, EFFORTS, isCliKind, kindOf, modelChoices, modesFor, pickedModel, shownMode, shownModel } from './model';

interface ChipOption {
  value: string;
  label: string;
  // What the chip itself shows when the option's text is longer.
  short?: string;
}

// A chip that shows its choice; an invisible selector over it does the choosing.
function Chip({ title, icon, value, options, onChange, name }: { title: string; icon: ReactNode; value: string; options: ChipOption[]; onChange: (v: string) => void; name: string }) {
  const chosen = options.find((o) => o.value === value);
  const shown = chosen ? (chosen.short ?? chosen.label) : value;
  return (
    <label className="chat-opt" title={title} data-opt={name}>
      {icon}
      <span className="chat-opt-label" dir="auto">
        {shown}
      </span>
      <ChevronDown size={12} />
      <select aria-label={title} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

// The models a provider offers: fixed for the command-line tools, asked of an HTTP provider.
function useCandidates(provider: AiProvider): string[] {
  const kind = kindOf(provider);
  const [fetched, setFetched] = useState<string[]>([]);
  useEffect(() => {
    if (isCliKind(kind)) return;
    let live = true;
    setFetched([]);
    api.aiModels(provider.id).then(
      (list) => live && setFetched(Array.isArray(list) ? list : []),
      () => live && setFetched([]),
    );
    return () => {
      live = false;
    };
  }, [provider.id, kind]);
  return isCliKind(kind) ? CLI_MODELS[kind] : fetched;
}

export function ChatOptionsBar({ provider, opts, onChange }: { provider: AiProvider; opts: ChatOpts; onChange: (patch: Partial<ChatOpts>) => void }) {
  const t = useTranslate();
  const kind = kindOf(provider);
  const candidates = useCandidates(provider);
  const models = modelChoices(provider, candidates, opts.model).map((m) => ({ value: m, label: m || t('chatopt.default') }));
  const efforts = [{ value: '', label: t('chatopt.default') }, ...EFFORTS.map((e) => ({ value: e, label: t(`chatopt.effort.${e}`) }))];
  const modes = modesFor(kind).map((m) => {
    const short = t(dynamicKey(`chatopt.mode.${m}`));
    return { value: m, short, label: `${short} — ${t(dynamicKey(`chatopt.mode.${m}.hint`))}` };
  });

  const setMode = async (mode: string) => {
    if (mode === 'full' && !(await confirmDialog(t('chatopt.fullConfirm'), { danger: true }))) return;
    onChange({ mode });
  };

  return (
    <div className="chat-opts">
      <Chip
        name="model"
        title={t('chatopt.model')}
        icon={<Cpu size={13} />}
        value={shownModel(opts, provider)}
        options={models}
        onChange={(v) => onChange({ model: pickedModel(v, provider) })}
      />
      {kind === 'claude-cli' && (
        <Chip name="effort" title={t('chatopt.effort')} icon={<Brain size={13} />} value={opts.effort} options={efforts} onChange={(effort) => onChange({ effort })} />
      )}
      <Chip name="mode" title={t('chatopt.mode')} icon={<ShieldCheck size={13} />} value={shownMode(opts, provider)} options={modes} onChange={setMode} />
    </div>
  );
}
