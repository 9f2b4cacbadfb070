import { render } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { MarkdownView } from './MarkdownView';

function html(text: string) {
  const { container } = render(<MarkdownView text={text} />);
  return container;
}

describe('MarkdownView', () => {
  test('renders nothing active from untrusted text', () => {
    const c = html(
      [
        'Hello <img src=x onerror="window.__pwned=1">',
        '',
        '<script>window.__pwned=2</script>',
        '',
        '[click](javascript:alert(1)) and [site](https://example.org) and <https://auto.example>',
        '',
        '![pic](https://example.org/p.png)',
        '',
        '<a href="https://evil.example">raw link</a> <iframe src="https://evil.example"></iframe>',
      ].join('\n'),
    );
    expect(c.querySelectorAll('img, script, iframe, a, [onerror], [href], [src]')).toHaveLength(0);
    expect(c.innerHTML).not.toMatch(/javascript:|onerror|<script/i);
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    // link texts stay readable as inert text
    expect(c.textContent).toContain('click');
    expect(c.textContent).toContain('site');
    expect(c.textContent).toContain('https://auto.example');
  });

  test('renders the GitHub extensions', () => {
    const c = html(
      [
        '| a | b |',
        '|---|---|',
        '| 1 | 2 |',
        '',
        '- [x] done',
        '- [ ] open',
        '',
        '~~gone~~ text[^1]',
        '',
        '[^1]: the note',
      ].join('\n'),
    );
    expect(c.querySelector('table td')?.textContent).toBe('1');
    const boxes = c.querySelectorAll('input[type="checkbox"]');
    expect(boxes).toHaveLength(2);
    expect((boxes[0] as HTMLInputElement).checked).toBe(true);
    expect((boxes[0] as HTMLInputElement).disabled).toBe(true);
    expect(c.querySelector('del')?.textContent).toBe('gone');
    expect(c.querySelector('section.footnotes, [data-footnotes]')?.textContent).toContain('the note');
  });

  test('takes its direction from the content', () => {
    const c = html('سلام');
    expect(c.querySelector('.markdown')?.getAttribute('dir')).toBe('auto');
  });
});
