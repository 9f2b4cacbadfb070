import { useState } from 'react';
import { motion } from 'motion/react';
import { Bot, Pencil, Plus, Sparkles, Star, Trash2, Zap } from 'lucide-react';
import { api, type AiProvider } from '../../api';
import { describeError } from '../../i18n/describeError';
import { dynamicKey, useTranslate } from '../../i18n';
import { Badge, Button, Card, EmptyState, confirmDialog, toast, useLoader } from '../../kit';
import { ProviderDialog } from './ProviderDialog';
import { formFromPreset, formFromProvider, isCliKind, permissionOf, providerDefaults, providerPresets, testReply, type ProviderForm } from './aiModel';

interface TestState {
  running: boolean;
  ok?: boolean;
  text?: string;
}

function ProviderCard({ p, index, onEdit, onDeleted }: { p: AiProvider; index: number; onEdit: () => void; onDeleted: () => void }) {
  const t = useTranslate();
  const [test, setTest] = useState<TestState | null>(null);
  const cli = isCliKind(p.kind);

  const runTest = async () => {
    setTest({ running: true });
    try {
      const reply = await api.aiProviderTest(p.id);
      const text = t('set.ai.testOk', { reply: testReply(reply) });
      setTest({ running: false, ok: true, text });
      toast.ok(text);
    } catch (e) {
      setTest({ running: false, ok: false, text: describeError(e) });
      toast.err(e);
    }
  };

  const remove = async () => {
    if (!(await confirmDialog(t('set.ai.deleteConfirm', { name: p.name }), { danger: true }))) return;
    try {
      await api.aiProviderDelete(p.id);
    } catch (e) {
      toast.err(e);
    }
    onDeleted();
  };

  return (
    <motion.div className="card provider-card" data-provider={p.id} initial={{ opacity: 0, y: 10 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: index * 0.04 }}>
      <div className="row">
        <div className="provider-tile">
          <Bot size={20} />
        </div>
        <div className="grow">
          <div className="row">
            <span className="bold provider-card-name" dir="auto">
              {p.name}
            </span>
            {p.isDefault && (
              <Badge kind="accent">
                <Star size={12} />
                {t('set.ai.default')}
              </Badge>
            )}
          </div>
          <div className="tiny mono ltr muted">
            <bdi>{p.model}</bdi>
          </div>
        </div>
      </div>
      <div className="tiny mono ltr faint provider-address">
        <bdi>{cli ? p.baseUrl || t('cli.auto') : p.baseUrl}</bdi>
      </div>
      <div className="row wrap">
        {cli ? (
          <span className="small provider-account">
            <Badge kind="info">{t('cli.account')}</Badge>
            {' · '}
            {t(dynamicKey(`cli.perm.${permissionOf(p.options)}`))}
          </span>
        ) : p.hasKey ? (
          <Badge kind="ok">{t('set.ai.hasKey')}</Badge>
        ) : (
          <Badge>{t('set.ai.noKey')}</Badge>
        )}
        <span className="grow" />
        <Button size="sm" icon={<Zap size={14} />} loading={test?.running} className="provider-test" onClick={runTest}>
          {t('set.ai.test')}
        </Button>
        <Button size="sm" variant="ghost" iconOnly icon={<Pencil size={14} />} tip={t('common.edit')} className="provider-edit" onClick={onEdit} />
        <Button size="sm" variant="ghost" iconOnly icon={<Trash2 size={14} />} tip={t('common.delete')} className="provider-delete" onClick={remove} />
      </div>
      {test?.running && <div className="small muted">{t('set.ai.testing')}</div>}
      {test && !test.running && <div className={test.ok ? 'small ok-text provider-test-result' : 'small err-text provider-test-result'}>{test.text}</div>}
    </motion.div>
  );
}

export function AiTab() {
  const t = useTranslate();
  const list = useLoader(() => api.aiProviders(), []);
  const [dialog, setDialog] = useState<{ open: boolean; form: ProviderForm }>({ open: false, form: providerDefaults() });
  const providers = list.data ?? [];
  const openWith = (form: ProviderForm) => setDialog({ open: true, form });

  return (
    <div className="set-ai col">
      <div className="row">
        <h2 className="grow card-heading">{t('set.ai.providers')}</h2>
        <Button variant="primary" icon={<Plus size={16} />} className="provider-add" onClick={() => openWith({ ...providerDefaults(), isDefault: providers.length === 0 })}>
          {t('set.ai.add')}
        </Button>
      </div>
      {list.data && providers.length === 0 && (
        <>
          <EmptyState icon={<Bot size={36} />} title={t('set.ai.empty')} text={t('ai.noProvider.text')} />
          <div className="preset-grid">
            {providerPresets.map((p) => (
              <button key={p.name} type="button" className="card hover preset-card" onClick={() => openWith(formFromPreset(p))}>
                <Sparkles size={16} />
                <span className="grow bold small" dir="ltr">
                  {p.name}
                </span>
                {p.mark === 'local' && <Badge kind="ok">offline</Badge>}
                {p.mark === 'account' && <Badge kind="info">{t('cli.account')}</Badge>}
              </button>
            ))}
          </div>
        </>
      )}
      <div className="provider-list">
        {providers.map((p, i) => (
          <ProviderCard key={p.id} p={p} index={i} onEdit={() => openWith(formFromProvider(p))} onDeleted={list.reload} />
        ))}
      </div>
      <ProviderDialog open={dialog.open} initial={dialog.form} onClose={() => setDialog((d) => ({ ...d, open: false }))} onSaved={list.reload} />
    </div>
  );
}
