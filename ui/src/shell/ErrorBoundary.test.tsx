import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

function Boom(): never {
  throw new Error('kaput');
}

afterEach(() => {
  cleanup();
  document.documentElement.lang = '';
});

test.each([
  ['en', 'Part of the app hit an error', 'Reload', 'ltr'],
  ['fa', 'بخشی از برنامه با خطا روبه‌رو شد', 'بارگذاری دوباره', 'rtl'],
])('a render failure shows the error panel instead of a blank window (%s)', (lang, heading, button, dir) => {
  document.documentElement.lang = lang;
  const log = vi.spyOn(console, 'error').mockImplementation(() => {});
  const { container } = render(
    <ErrorBoundary>
      <Boom />
    </ErrorBoundary>,
  );
  expect(screen.getByText(heading)).toBeTruthy();
  expect(screen.getByRole('button').textContent).toBe(button);
  expect((container.firstChild as HTMLElement).dir).toBe(dir);
  expect(container.querySelector('pre')!.textContent).toContain('kaput');
  expect(log.mock.calls.some((c) => c[0] === 'UI crashed')).toBe(true);
  log.mockRestore();
});
