import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { setTransport } from '../bridge';
import { useAppStore } from '../stores/appStore';
import { PathDialogHost, askPath, isFullPath, pickPath, typedPaths, usePathDialog } from './pathDialog';

type Answer = string | string[] | null;

// The back end's check of typed paths: each path listed here is refused with its code; the others
// are answered as the picker answers. `checked` records what was asked.
let refuse: Record<string, string> = {};
let checked: unknown[] = [];
beforeEach(() => {
  useAppStore.setState({ lang: 'en' });
  refuse = {};
  checked = [];
  setTransport({
    kind: 'http',
    invoke: () => Promise.reject('no'),
    windowOp: (op, args) => {
      checked.push([op, args]);
      const typed = args.typed as string[];
      const bad = typed.find((p) => refuse[p]);
      if (bad) return Promise.reject(`${refuse[bad]}::${bad}`);
      return Promise.resolve(args.multiple ? typed : typed[0]);
    },
    startEvents() {},
  });
});
afterEach(() => {
  cleanup();
  usePathDialog.setState({ request: null });
  setTransport(null);
});

const okButton = () => document.querySelector<HTMLButtonElement>('.path-ok')!;

function Opener({ onPick }: { onPick: (p: Promise<Answer>) => void }) {
  return (
    <>
      <button type="button" id="opener" onClick={() => onPick(askPath({ directory: true }))}>
        add
      </button>
      <PathDialogHost />
    </>
  );
}

describe('path dialog', () => {
  test('a typed folder is answered trimmed; the labelled field has the focus, which goes back to the opener', async () => {
    let p!: Promise<Answer>;
    render(<Opener onPick={(q) => (p = q)} />);
    const opener = document.getElementById('opener')!;
    opener.focus();
    act(() => fireEvent.click(opener));
    const input = screen.getByLabelText('Full path of the folder') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(input.getAttribute('dir')).toBe('ltr');
    expect(screen.getByRole('dialog').getAttribute('aria-labelledby')).toBeTruthy();
    fireEvent.change(input, { target: { value: '  /srv/my app/ \n' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await expect(p).resolves.toBe('/srv/my app/');
    await act(async () => {});
    expect(document.activeElement).toBe(opener);
  });

  test('an empty or partial path is refused in the dialog, which stays open; Escape cancels', async () => {
    render(<PathDialogHost />);
    let p!: Promise<Answer>;
    act(() => void (p = askPath({ directory: true })));
    const input = screen.getByRole('textbox');
    fireEvent.click(okButton());
    expect(screen.getByRole('alert').textContent).toBe('Type a path first.');
    fireEvent.change(input, { target: { value: '~/projects' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(okButton());
    expect(screen.getByRole('alert').textContent).toBe('“~/projects” is not a full path: it must start with /.');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(input.getAttribute('aria-describedby')).toContain(screen.getByRole('alert').id);
    expect(usePathDialog.getState().request).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    await expect(p).resolves.toBeNull();
  });

  test('several folders come one a line, in Persian too; a file request starts from its default path', async () => {
    useAppStore.setState({ lang: 'fa' });
    render(<PathDialogHost />);
    let p!: Promise<Answer>;
    act(() => void (p = askPath({ directory: true, multiple: true })));
    expect(screen.getByRole('dialog').textContent).toContain('انتخاب پوشه‌ها');
    const area = screen.getByLabelText(/هر کدام در یک سطر/) as HTMLTextAreaElement;
    expect(area.tagName).toBe('TEXTAREA');
    fireEvent.change(area, { target: { value: '/a\r\n\n  /b c  \nrel' } });
    fireEvent.click(okButton());
    expect(screen.getByRole('alert').textContent).toBe('«rel» مسیر کامل نیست: باید با / شروع شود.');
    fireEvent.change(area, { target: { value: '/a\r\n\n  /b c  \n' } });
    fireEvent.keyDown(area, { key: 'Enter', ctrlKey: true });
    await expect(p).resolves.toEqual(['/a', '/b c']);

    act(() => void (p = askPath({ directory: false, defaultPath: '/home/u/.ssh/id_ed25519' })));
    const input = screen.getByLabelText('مسیر کامل فایل') as HTMLInputElement;
    expect(input.value).toBe('/home/u/.ssh/id_ed25519');
    fireEvent.click(okButton());
    await expect(p).resolves.toBe('/home/u/.ssh/id_ed25519');
  });

  test.each([
    ['en', 'PATH_MISSING', 'Nothing exists at this path'],
    ['en', 'PATH_IS_FILE', 'This is a file, not a folder'],
    ['en', 'PATH_UNREADABLE', 'TarnikHub is not allowed to read this'],
    ['fa', 'PATH_MISSING', 'چیزی در این مسیر وجود ندارد'],
    ['fa', 'PATH_IS_FILE', 'این یک فایل است، نه پوشه'],
    ['fa', 'PATH_UNREADABLE', 'تارنیک هاب اجازه خواندن آن را ندارد'],
  ] as const)('%s: a typed path the back end refuses (%s) keeps the dialog open with the text and the reason', async (lang, code, said) => {
    useAppStore.setState({ lang });
    const typed = '/home/u/پروژه‌های من/سایت-فروشگاه';
    refuse[typed] = code;
    render(<PathDialogHost />);
    let p!: Promise<Answer>;
    let answered = false;
    act(() => void (p = askPath({ directory: true })).then(() => (answered = true)));
    const input = screen.getByRole('textbox') as HTMLInputElement;
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key: 'Enter' });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe(said + typed);
    expect(alert.querySelector('.path-error-path')?.textContent).toBe(typed);
    expect(input.value).toBe(typed);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(answered).toBe(false);
    expect(checked).toEqual([['dialog_open', { directory: true, multiple: false, typed: [typed] }]]);
    // mended, it is answered
    delete refuse[typed];
    fireEvent.change(input, { target: { value: '/home/u/site' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(okButton());
    await expect(p).resolves.toBe('/home/u/site');
  });

  test('the check of several paths names the one refused; a check that ends after a cancel answers nobody', async () => {
    refuse['/b'] = 'PATH_IS_FILE';
    render(<PathDialogHost />);
    let p!: Promise<Answer>;
    act(() => void (p = askPath({ directory: true, multiple: true })));
    fireEvent.change(screen.getByRole('textbox'), { target: { value: '/a\n/b' } });
    fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Enter', ctrlKey: true });
    expect((await screen.findByRole('alert')).querySelector('.path-error-path')?.textContent).toBe('/b');
    expect(checked).toEqual([['dialog_open', { directory: true, multiple: true, typed: ['/a', '/b'] }]]);

    // an answer that comes once the dialog was cancelled is dropped
    let answer!: (v: unknown) => void;
    setTransport({ kind: 'http', invoke: () => Promise.reject('no'), windowOp: () => new Promise((r) => (answer = r)), startEvents() {} });
    fireEvent.change(screen.getByRole('textbox'), { target: { value: '/a' } });
    fireEvent.click(okButton());
    fireEvent.keyDown(window, { key: 'Escape' });
    await expect(p).resolves.toBeNull();
    const next = askPath({ directory: true });
    await act(async () => answer(['/a']));
    expect(usePathDialog.getState().request).not.toBeNull();
    act(() => usePathDialog.getState().request?.resolve(null));
    await expect(next).resolves.toBeNull();
  });

  test('a new request cancels the one still open', async () => {
    const first = askPath({ directory: true });
    const second = askPath({ directory: false });
    await expect(first).resolves.toBeNull();
    act(() => usePathDialog.getState().request?.resolve('/x'));
    await expect(second).resolves.toBe('/x');
  });

  test('in the desktop shell the system picker answers; in a browser the page asks', async () => {
    const asked: unknown[] = [];
    setTransport({
      kind: 'desktop',
      invoke: () => Promise.reject('no'),
      windowOp: (op, args) => {
        asked.push([op, args.directory, args.multiple]);
        return Promise.resolve(['/picked']);
      },
      startEvents() {},
    });
    await expect(pickPath({ directory: true, multiple: true })).resolves.toEqual(['/picked']);
    expect(asked).toEqual([['dialog_open', true, true]]);

    setTransport({ kind: 'http', invoke: () => Promise.reject('no'), windowOp: () => Promise.reject('not here'), startEvents() {} });
    const p = pickPath({ directory: true });
    expect(usePathDialog.getState().request?.directory).toBe(true);
    act(() => usePathDialog.getState().request?.resolve('/typed'));
    await expect(p).resolves.toBe('/typed');
  });

  test.each([
    ['/', true],
    ['/home/u', true],
    ['C:\\Users', true],
    ['\\\\server\\share', true],
    ['~/p', false],
    ['p/q', false],
    ['./p', false],
  ])('isFullPath(%j) is %s', (path, want) => expect(isFullPath(path)).toBe(want));

  test('typedPaths keeps a single path whole and splits several by line', () => {
    expect(typedPaths(' /a b ', false)).toEqual(['/a b']);
    expect(typedPaths('/a\n/b', true)).toEqual(['/a', '/b']);
    expect(typedPaths('  \n ', true)).toEqual([]);
  });
});
