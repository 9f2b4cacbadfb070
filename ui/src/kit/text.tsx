import { Fragment, type ReactNode } from 'react';

// Letters written right to left: Hebrew, Arabic and the scripts after them up to the Arabic
// presentation forms.
const RTL_CHAR = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]/;

// A path, left to right, its names in the path's own order. Two right-to-left names (or one and a
// number) with only a separator between them would form one right-to-left run and swap places, so
// in a path that holds right-to-left letters each name is isolated between its separators.
export function PathText({ path }: { path: string }) {
  if (!RTL_CHAR.test(path)) return <bdi dir="ltr">{path}</bdi>;
  const parts = path.split(/([\\/]+)/);
  return (
    <bdi dir="ltr">
      {parts.map((part, i) => (i % 2 === 1 || part === '' ? <Fragment key={i}>{part}</Fragment> : <bdi key={i}>{part}</bdi>))}
    </bdi>
  );
}

// A text of the dictionaries with a path in it, the path drawn as PathText: `text` is given the
// place where the path goes and answers the text around it.
const PATH_SLOT = '\u2063';
export function TextWithPath({ text, path }: { text: (slot: string) => string; path: string }) {
  const [before, ...after] = text(PATH_SLOT).split(PATH_SLOT);
  return (
    <>
      {before}
      {after.length > 0 && <PathText path={path} />}
      {after.join(path)}
    </>
  );
}

// Text that comes from outside the dictionaries (messages, names, paths, command output) in a
// line of its own: isolated from the page's direction, aligned to the column's start, cut with
// an ellipsis and shown whole on hover. `keep="end"` cuts a path at its start so its end stays in
// view; any other text is cut at its own end, whichever the page's direction.
export function CutText({
  text,
  keep = 'start',
  className,
  children,
}: {
  text: string | null | undefined;
  keep?: 'start' | 'end';
  className?: string;
  children?: ReactNode;
}) {
  const value = text ?? '';
  const cls = ['cut', keep === 'end' ? 'keep-end' : '', className ?? ''].filter(Boolean).join(' ');
  if (keep === 'end') {
    return (
      <div className={cls} title={value}>
        {children !== undefined ? <bdi dir="ltr">{children}</bdi> : <PathText path={value} />}
      </div>
    );
  }
  return (
    <div className={cls} title={value} dir="auto">
      {children ?? value}
    </div>
  );
}

// An absolute or home-relative path of either system: its end (the file) is what matters.
export function looksLikePath(text: string | null | undefined): boolean {
  return !!text && /^(\/|~\/|[A-Za-z]:[\\/]|\\\\)/.test(text);
}
