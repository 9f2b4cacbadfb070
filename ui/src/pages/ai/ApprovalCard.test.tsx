import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { en } from '../../i18n/en';
import { useAppStore } from '../../stores/appStore';
import { ApprovalCard } from './ApprovalCard';
import type { ApprovalRequest } from './model';

beforeEach(() => useAppStore.setState({ lang: 'en' }));
afterEach(() => {
  cleanup();
  useAppStore.setState({ lang: 'fa' });
});

const deploy: ApprovalRequest = {
  requestId: 'd1',
  tool: 'deploy_project',
  args: { reason: 'ship the fix' },
  preview: { plan: { upload: ['index.html', 'app.js'], delete: ['old.js'], unchanged: 7, localRoot: '/home/me/site', remoteRoot: '/var/www', uploadBytes: 10 } },
  plugin: null,
};

test('a deploy shows its reason, the roots, the counts and one line per upload and deletion', async () => {
  const onAnswer = vi.fn(async () => {});
  render(<ApprovalCard req={deploy} onAnswer={onAnswer} />);
  const card = document.querySelector('.approval-card')!;
  expect(card.textContent).toContain(en['ai.approval.deploy']);
  expect(card.textContent).toContain('Reason: ship the fix');
  expect(card.textContent).toContain('2 uploads, 1 deletions, 7 unchanged');
  expect([...card.querySelectorAll('.approval-plan > div')].map((d) => [d.className, d.textContent])).toEqual([
    ['ok-line', '↑ index.html'],
    ['ok-line', '↑ app.js'],
    ['err-line', '✕ old.js'],
  ]);
  await act(async () => fireEvent.click(screen.getByText(en['ai.approval.deployRun'])));
  expect(onAnswer).toHaveBeenCalledWith(true);
});

test.each([
  ['a failed plan', { ...deploy, preview: { planError: 'SSH: connection refused' } }, 'SSH: connection refused', en['ai.approval.deployRun']],
  [
    'a plugin tool',
    { requestId: 'p1', tool: 'lint__check', args: { file: '<b>x</b>' }, preview: null, plugin: { name: 'linter', tool: 'check' } },
    '"file": "<b>x</b>"',
    en['ai.approval.approve'],
  ],
  [
    'a remote command',
    { requestId: 'c1', tool: 'run_command', args: { command: 'rm -rf /tmp/x', location: 'remote' }, preview: null, plugin: null },
    'rm -rf /tmp/x',
    en['ai.approval.approve'],
  ],
])('%s is shown as text', (_n, req, shown, approve) => {
  render(<ApprovalCard req={req as ApprovalRequest} onAnswer={async () => {}} />);
  const card = document.querySelector('.approval-card')!;
  expect(card.textContent).toContain(shown);
  expect(card.querySelector('b')).toBeNull();
  expect(screen.getByText(approve)).toBeTruthy();
});
