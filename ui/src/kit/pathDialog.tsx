// Choosing a folder or a file. In the desktop shell that is the system's own picker; in a browser
// (the headless mode) the page cannot open one, so it asks for the path in a dialog of its own,
// where it is typed or pasted. Either way the caller gets the same answer and hands it to the same
// command. A typed path is first checked by the back end as the picker would let it be chosen: one
// that is missing, of the other kind or unreadable keeps the dialog open, with the text as typed
// and the reason beside it.
import { useEffect, useId, useRef, useState } from 'react';
import { create } from 'zustand';
import { FileIcon, FolderIcon } from 'lucide-react';
import { errorMessage } from '../api/errors';
import { checkTypedPaths, inDesktopShell, openDialog, type OpenDialogOptions } from '../bridge';
import { isTextKey, useTranslate } from '../i18n';
import { describeError } from '../i18n/describeError';
import { Button, Callout } from './controls';
import { Modal } from './Modal';
import { PathText } from './text';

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

// The back end's refusal of a typed path: its text in the page's language and the path it names.
export function typedPathFault(e: unknown): { text: string; path: string } {
  const m = /^(PATH_[A-Z_]+)::([\s\S]*)$/.exec(errorMessage(e));
  if (m && isTextKey(`err.${m[1]}`)) return { text: describeError(m[1]), path: m[2] };
  return { text: describeError(e), path: '' };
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
  const [error, setError] = useState<{ text: string; path: string } | null>(null);
  const [checking, setChecking] = useState(false);
  // The last request stays drawn while the dialog leaves. A new request's text is taken while
  // rendering, before the field shows: set in an effect, it could swallow the first keystrokes.
  const [shown, setShown] = useState<PathRequest | null>(null);
  if (request && request !== shown) {
    setShown(request);
    setText(request.value);
    setError(null);
    setChecking(false);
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

  const confirm = async () => {
    const req = usePathDialog.getState().request;
    if (!req || checking) return;
    const paths = typedPaths(text, multiple);
    const partial = paths.find((p) => !isFullPath(p));
    if (paths.length === 0) return setError({ text: t('pick.empty'), path: '' });
    if (partial !== undefined) return setError({ text: t('pick.notFull', { path: partial }), path: '' });
    setChecking(true);
    try {
      await checkTypedPaths(paths, { directory, multiple });
      if (usePathDialog.getState().request === req) settle(multiple ? paths : paths[0]);
    } catch (e) {
      // The dialog may have been closed or asked again meanwhile: the answer is then nobody's.
      if (usePathDialog.getState().request === req) setError(typedPathFault(e));
    } finally {
      setChecking(false);
    }
  };
  const edit = (value: string) => {
    setText(value);
    setError(null);
  };

  const field = {
    id: inputId,
    className: multiple ? 'textarea path-input' : 'input path-input',
    dir: 'ltr',
    value: text,
    spellCheck: false,
    autoComplete: 'off',
    ref: fieldRef,
    'aria-invalid': error ? true : undefined,
    'aria-describedby': error ? `${whyId} ${errorId}` : whyId,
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
          <Button variant="primary" className="path-ok" loading={checking} onClick={() => void confirm()}>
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
            onChange={(e) => edit(e.target.value)}
            onKeyDown={(e) => {
              // A line break separates paths here: Ctrl+Enter confirms.
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                void confirm();
              }
            }}
          />
        ) : (
          <input
            {...field}
            onChange={(e) => edit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void confirm();
              }
            }}
          />
        )}
      </div>
      {error && (
        <div id={errorId} role="alert" className="path-error">
          <Callout kind="err">
            {error.text}
            {error.path && (
              <div className="mono small path-error-path" data-outside-text="">
                <PathText path={error.path} />
              </div>
            )}
          </Callout>
        </div>
      )}
    </Modal>
  );
}
