// The git tab's rules: status letters and their badges, the path an operation acts on, how a
// diff line is coloured and what an operation's answer says.
import type { GitFileStatus } from '../../../api';
import type { BadgeKind } from '../../../kit/controls';

// The work-tree code, else the index code; "?" is an untracked file.
export const statusLetter = (f: Pick<GitFileStatus, 'index' | 'worktree'>): string => f.worktree || f.index;

export const isUntracked = (f: Pick<GitFileStatus, 'index' | 'worktree'>): boolean => statusLetter(f) === '?';

export function letterBadge(letter: string): { text: string; kind: BadgeKind } {
  switch (letter) {
    case '?':
      return { text: 'U', kind: 'info' };
    case 'D':
      return { text: 'D', kind: 'err' };
    case 'A':
      return { text: 'A', kind: 'ok' };
    default:
      return { text: letter, kind: 'warn' };
  }
}

// A renamed entry reads "old -> new"; diff and discard act on the file as it is now.
export function opPath(path: string): string {
  const arrow = path.lastIndexOf(' -> ');
  return arrow < 0 ? path : path.slice(arrow + 4);
}

export function diffLineClass(line: string): 'ok-line' | 'err-line' | 'meta-line' | undefined {
  if (line.startsWith('+') && !line.startsWith('+++')) return 'ok-line';
  if (line.startsWith('-') && !line.startsWith('---')) return 'err-line';
  if (line.startsWith('@@')) return 'meta-line';
  return undefined;
}

// The last line of git's trimmed answer; empty when git said nothing.
export function lastLine(answer: string | null | undefined): string {
  const lines = (answer ?? '').trim().split(/\r?\n/);
  return lines[lines.length - 1].trim();
}
