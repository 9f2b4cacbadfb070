import { cleanup, render } from '@testing-library/react';
import { afterEach, expect, test } from 'vitest';
import { PathText, TextWithPath } from './text';

afterEach(cleanup);

test('a path with right-to-left names has each name isolated between its separators; others stay one text', () => {
  const { container } = render(
    <>
      <PathText path="/home/u/پروژه‌های من/2024/سایت-فروشگاه/" />
      <PathText path={'C:\\work\\app'} />
    </>,
  );
  const [fa, en] = [...container.children];
  expect(fa.textContent).toBe('/home/u/پروژه‌های من/2024/سایت-فروشگاه/');
  // the number between two Persian names is isolated too: it would join their run
  expect([...fa.querySelectorAll('bdi')].map((b) => b.textContent)).toEqual(['home', 'u', 'پروژه‌های من', '2024', 'سایت-فروشگاه']);
  expect(en.textContent).toBe('C:\\work\\app');
  expect(en.querySelectorAll('bdi')).toHaveLength(0);
});

test('a text with a path in it draws the path in its place, once; a text without the place draws no path', () => {
  const { container } = render(
    <>
      <p>
        <TextWithPath path="/srv/سایت" text={(p) => `همگام با ${p} (دو بار: ${p})`} />
      </p>
      <p>
        <TextWithPath path="/srv/app" text={() => 'Synced'} />
      </p>
    </>,
  );
  const [withPath, without] = [...container.querySelectorAll('p')];
  expect(withPath.textContent).toBe('همگام با /srv/سایت (دو بار: /srv/سایت)');
  expect(withPath.querySelectorAll('bdi[dir="ltr"]')).toHaveLength(1);
  expect(without.textContent).toBe('Synced');
});
