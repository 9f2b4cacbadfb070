import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { Modal } from './Modal';
import { looksLikePath } from './text';

afterEach(cleanup);

function Stack({ onTop, onBottom }: { onTop: () => void; onBottom: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" id="opener" onClick={() => setOpen(true)}>
        open
      </button>
      <Modal open={open} onClose={onBottom} title="bottom">
        <button type="button" id="b1">
          b1
        </button>
      </Modal>
      <Modal open={open} onClose={onTop} title="top">
        <button type="button" id="t1">
          t1
        </button>
        <input id="t2" />
      </Modal>
    </>
  );
}

describe('modal', () => {
  test('Escape closes the top dialog only; Tab stays inside the top dialog, both ways', async () => {
    vi.useFakeTimers();
    const onTop = vi.fn();
    const onBottom = vi.fn();
    render(<Stack onTop={onTop} onBottom={onBottom} />);
    const opener = document.getElementById('opener')!;
    opener.focus();
    fireEvent.click(opener);
    act(() => void vi.runAllTimers());
    vi.useRealTimers();
    const top = document.querySelectorAll<HTMLElement>('.modal')[1];
    expect(top.contains(document.activeElement)).toBe(true);

    // top dialog: close button, t1, t2; Tab after the last wraps to the first
    document.getElementById('t2')!.focus();
    fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(top.querySelector('.modal-head button'));
    fireEvent.keyDown(window, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.id).toBe('t2');

    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onTop).toHaveBeenCalledTimes(1);
    expect(onBottom).not.toHaveBeenCalled();
  });

  test('focus goes back to the opener when the dialog closes', () => {
    function One() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" id="opener" onClick={() => setOpen(true)}>
            open
          </button>
          <Modal open={open} onClose={() => setOpen(false)} title="t">
            x
          </Modal>
        </>
      );
    }
    render(<One />);
    const opener = document.getElementById('opener')!;
    opener.focus();
    fireEvent.click(opener);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.activeElement).toBe(opener);
  });
});

test.each([
  ['/home/me/projects/app', true],
  ['~/work', true],
  ['C:\\Users\\me', true],
  ['\\\\server\\share', true],
  ['3 project(s) added', false],
  ['a, b, c', false],
  ['', false],
])('looksLikePath(%j) is %s', (text, want) => {
  expect(looksLikePath(text)).toBe(want);
});
