// Choosing a folder or a file. In the desktop shell that is the system's own picker; in a browser
// (the headless mode) the page cannot open one, so it asks for the path in a dialog of its own,
// where it is typed or pasted. Either way the caller gets the same answer and hands it to the same
// command, which checks it as it checks a picked path.
import { useEffect, useId, useRef, useState } from 'react';
import { create } from 'zustand';
import { FileIcon, FolderIcon } from 'lucide-react';
import { inDesktopShell, openDialog, type OpenDialogOptions } from '../bridge';
import { useTranslate } from '../i18n';
import { Button, Callout } from './controls';
import { Modal } from './Modal';

type Answer = string | string[] | null;

interface PathRequest {
  directory: boolean;
  multiple: boolean;
  value: string;
  resolve: (answer: Answer) => void;
}

export const usePathDialog = create<{ request: PathRequest | null }>(() => ({ request: null }));

// The page's dialog, whatever the transport: resolves like the system's picker (a path, a list of
// paths when `multiple`, null when cancelled).
export function askPath(opts: OpenDialogOptions = {}): Promise<Answer> {
  return new Promise((resolve) => {
    // A new request replaces one still open; the replaced caller gets a cancel.
    usePathDialog.getState().request?.resolve(null);
    usePathDialog.setState({
      request: { directory: opts.directory ?? false, multiple: opts.multiple ?? false, value: opts.defaultPath ?? '', resolve },
    });
  });
}

// Where the page would open the system's folder or file picker.
export function pickPath(opts: OpenDialogOptions = {}): Promise<Answer> {
  return inDesktopShell() ? openDialog(opts) : askPath(opts);
}

// A full path as the system's picker gives one: from the root (or a drive on Windows).
export function isFullPath(path: string): boolean {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(path);
}

// The typed text as paths: one a line, blanks around each taken off, empty lines left out.
export function typedPaths(text: string, multiple: boolean): string[] {
  const lines = multiple ? text.split(/\r\n|\r|\n/) : [text];
  return lines.map((l) => l.trim()).filter((l) => l !== '');
}

function settle(answer: Answer) {
  const req = usePathDialog.getState().request;
  if (!req) return;
  usePathDialog.setState({ request: null });
  req.resolve(answer);
}

// Mounted once by the app shell, beside the confirm and prompt dialogs.
export function PathDialogHost() {
  const t = useTranslate();
  const request = usePathDialog((s) => s.request);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  // The last request stays drawn while the dialog leaves. A new request's text is taken while
  // rendering, before the field shows: set in an effect, it could swallow the first keystrokes.
  const [shown, setShown] = useState<PathRequest | null>(null);
  if (request && request !== shown) {
    setShown(request);
    setText(request.value);
    setError('');
  }
  const fieldRef = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  // The field takes the focus once the dialog has noted what to give it back to when it closes.
  useEffect(() => {
    if (request) fieldRef.current?.focus();
  }, [request]);
  const inputId = useId();
  const whyId = useId();
  const errorId = useId();
  const directory = shown?.directory ?? true;
  const multiple = shown?.multiple ?? false;

  const title = t(!directory ? 'pick.title.file' : multiple ? 'pick.title.folders' : 'pick.title.folder');
  const label = t(!directory ? 'pick.label.file' : multiple ? 'pick.label.folders' : 'pick.label.folder');

  const confirm = () => {
    const paths = typedPaths(text, multiple);
    const partial = paths.find((p) => !isFullPath(p));
    if (paths.length === 0) setError(t('pick.empty'));
    else if (partial !== undefined) setError(t('pick.notFull', { path: partial }));
    else settle(multiple ? paths : paths[0]);
  };

  const field = {
    id: inputId,
    className: multiple ? 'textarea path-input' : 'input path-input',
    dir: 'ltr',
    value: text,
    spellCheck: false,
    autoComplete: 'off',
    ref: fieldRef,
    'aria-invalid': error !== '' ? true : undefined,
    'aria-describedby': error !== '' ? `${whyId} ${errorId}` : whyId,
  } as const;

  return (
    <Modal
      open={request !== null}
      onClose={() => settle(null)}
      title={title}
      icon={directory ? <FolderIcon size={20} /> : <FileIcon size={20} />}
      footer={
        <>
          <Button onClick={() => settle(null)}>{t('common.cancel')}</Button>
          <Button variant="primary" className="path-ok" onClick={confirm}>
            {t('pick.ok')}
          </Button>
        </>
      }
    >
      <p id={whyId}>{t('pick.why')}</p>
      <div className="field" style={{ marginTop: 12 }}>
        <label htmlFor={inputId}>{label}</label>
        {multiple ? (
          <textarea
            {...field}
            rows={4}
            onChange={(e) => {
              setText(e.target.value);
              setError('');
            }}
            onKeyDown={(e) => {
              // A line break separates paths here: Ctrl+Enter confirms.
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                confirm();
              }
            }}
          />
        ) : (
          <input
            {...field}
            onChange={(e) => {
              setText(e.target.value);
              setError('');
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                confirm();
              }
            }}
          />
        )}
      </div>
      {error !== '' && (
        <div id={errorId} role="alert" className="path-error">
          <Callout kind="err">{error}</Callout>
        </div>
      )}
    </Modal>
  );
}
