import { useEffect, useRef, useState, type ReactNode } from 'react';
import { create } from 'zustand';
import { Info, TriangleAlert } from 'lucide-react';
import { useTranslate } from '../i18n';
import { Button } from './controls';
import { Modal } from './Modal';

type DialogKind = 'confirm' | 'prompt';

interface DialogState {
  kind: DialogKind | null;
  title: string;
  // A confirmation may draw part of its text (a path) in its own way; a prompt's is plain text.
  message: ReactNode;
  danger: boolean;
  value: string;
  placeholder: string;
  resolve: ((v: boolean | string | null) => void) | null;
}

const closed: DialogState = { kind: null, title: '', message: '', danger: false, value: '', placeholder: '', resolve: null };

export const useDialogStore = create<DialogState>(() => ({ ...closed }));

function open(req: Omit<DialogState, 'resolve'>): Promise<boolean | string | null> {
  return new Promise((resolve) => {
    // A new request replaces one still open; the replaced caller gets the refusal.
    const prev = useDialogStore.getState();
    if (prev.resolve) prev.resolve(prev.kind === 'prompt' ? null : false);
    useDialogStore.setState({ ...req, resolve });
  });
}

export function confirmDialog(message: ReactNode, options: { title?: string; danger?: boolean } = {}): Promise<boolean> {
  return open({
    kind: 'confirm',
    title: options.title ?? '',
    message,
    danger: options.danger ?? false,
    value: '',
    placeholder: '',
  }) as Promise<boolean>;
}

export function promptDialog(message: string, options: { title?: string; value?: string; placeholder?: string } = {}): Promise<string | null> {
  return open({
    kind: 'prompt',
    title: options.title ?? '',
    message,
    danger: false,
    value: options.value ?? '',
    placeholder: options.placeholder ?? '',
  }) as Promise<string | null>;
}

function settle(answer: 'yes' | 'no', text: string) {
  const s = useDialogStore.getState();
  if (!s.kind) return;
  const resolve = s.resolve;
  const value = answer === 'yes' ? (s.kind === 'prompt' ? text : true) : s.kind === 'prompt' ? null : false;
  useDialogStore.setState({ ...closed });
  resolve?.(value);
}

export function DialogHost() {
  const t = useTranslate();
  const s = useDialogStore();
  const [text, setText] = useState('');
  const inputRef = useRef<HTMLInputElement>(null);

  // A new request's starting text is taken while rendering, before the field is shown: set in an
  // effect, it could land after the user's first keystrokes and swallow them.
  const [request, setRequest] = useState(() => s.resolve);
  if (request !== s.resolve) {
    setRequest(() => s.resolve);
    setText(s.value);
  }

  useEffect(() => {
    if (s.kind !== 'prompt') return;
    const timer = setTimeout(() => inputRef.current?.focus(), 80);
    return () => clearTimeout(timer);
  }, [s.kind, s.value, s.resolve]);

  const title = s.title || (s.kind === 'prompt' ? t('common.new') : t('common.confirm'));
  return (
    <Modal
      open={s.kind !== null}
      onClose={() => settle('no', '')}
      title={title}
      icon={s.danger ? <TriangleAlert size={20} /> : <Info size={20} />}
      footer={
        <>
          <Button onClick={() => settle('no', '')}>{t('common.cancel')}</Button>
          <Button variant={s.danger ? 'danger' : 'primary'} onClick={() => settle('yes', text)}>
            {t('common.confirm')}
          </Button>
        </>
      }
    >
      <p>{s.message}</p>
      {s.kind === 'prompt' && (
        <input
          ref={inputRef}
          className="input"
          style={{ marginTop: 12 }}
          value={text}
          placeholder={s.placeholder}
          aria-label={(typeof s.message === 'string' && s.message) || title}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              settle('yes', text);
            }
          }}
        />
      )}
    </Modal>
  );
}
