import { describe, expect, test } from 'vitest';
import { diffLineClass, isUntracked, lastLine, letterBadge, opPath, statusLetter } from './model';

describe('git tab rules', () => {
  test.each([
    [{ index: '?', worktree: '?' }, 'U', 'info', true],
    [{ index: '', worktree: 'M' }, 'M', 'warn', false],
    [{ index: 'M', worktree: '' }, 'M', 'warn', false],
    [{ index: 'A', worktree: '' }, 'A', 'ok', false],
    [{ index: 'A', worktree: 'D' }, 'D', 'err', false],
    [{ index: 'R', worktree: '' }, 'R', 'warn', false],
    [{ index: 'U', worktree: 'U' }, 'U', 'warn', false],
  ])('status %j shows %s in %s', (f, text, kind, untracked) => {
    expect(letterBadge(statusLetter(f))).toEqual({ text, kind });
    expect(isUntracked(f)).toBe(untracked);
  });

  test('a renamed entry is acted on under its new path', () => {
    expect(opPath('old.ts -> new.ts')).toBe('new.ts');
    expect(opPath('src/a b.ts')).toBe('src/a b.ts');
  });

  test.each([
    ['+added', 'ok-line'],
    ['+++ b/file', undefined],
    ['-removed', 'err-line'],
    ['--- a/file', undefined],
    ['@@ -1,2 +1,3 @@', 'meta-line'],
    [' context', undefined],
    ['diff --git a/x b/x', undefined],
    ['', undefined],
  ])('diff line %j → %s', (line, cls) => {
    expect(diffLineClass(line)).toBe(cls);
  });

  test.each([
    ['To /tmp/remote.git\n   1a2b3c..4d5e6f  main -> main\n', '1a2b3c..4d5e6f  main -> main'],
    ['Already up to date.', 'Already up to date.'],
    ['', ''],
    ['  \n\n', ''],
  ])('notification of %j', (answer, text) => {
    expect(lastLine(answer)).toBe(text);
  });
});
