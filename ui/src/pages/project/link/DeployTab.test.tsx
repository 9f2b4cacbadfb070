import { cleanup, render } from '@testing-library/react';
import { afterEach, expect, test } from 'vitest';
import { useAppStore } from '../../../stores/appStore';
import { DeploySummary } from './DeployTab';

afterEach(cleanup);

test.each([
  ['en', 'This file changed every time it was read for sending'],
  ['fa', 'این فایل هر بار که برای ارسال خوانده شد تغییر کرد'],
] as const)('a failed run stopped by a coded error reads as its message in the page language (%s)', (lang, words) => {
  useAppStore.setState({ lang });
  const { container } = render(<DeploySummary text="FILE_KEEPS_CHANGING::logs/app.log" failed />);
  expect(container.textContent).toContain(words);
  expect(container.textContent).toContain('logs/app.log');
  expect(container.textContent).not.toContain('FILE_KEEPS_CHANGING');
  cleanup();
  // A run that went well keeps its summary as the back end wrote it.
  const ok = render(<DeploySummary text="3 uploaded, 0 deleted, 5 unchanged" failed={false} />);
  expect(ok.container.textContent).toBe('3 uploaded, 0 deleted, 5 unchanged');
});
