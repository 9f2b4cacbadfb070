import type { ReactNode } from 'react';

// Text that comes from outside the dictionaries (messages, names, paths, command output) in a
// line of its own: isolated from the page's direction, aligned to the column's start, cut with
// an ellipsis and shown whole on hover. `keep="end"` cuts a left-to-right text (a path) at its
// start so its end stays in view.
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
        <bdi dir="ltr">{children ?? value}</bdi>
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
