import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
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
  test('an Escape pressed in the frame the dialog first shows closes it; focus goes back to the opener', async () => {
    // A dialog opened by something other than a press (an answer that came in) shows before the
    // effects that follow its paint have run: the key is sent the moment the dialog is in the page.
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const before = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      let show!: () => void;
      const closed = vi.fn();
      function Late() {
        const [open, setOpen] = useState(false);
        show = () => setOpen(true);
        return (
          <>
            <button type="button" id="opener">
              open
            </button>
            <Modal
              open={open}
              onClose={() => {
                closed();
                setOpen(false);
              }}
              title="t"
            >
              <input id="inside" />
            </Modal>
          </>
        );
      }
      render(<Late />);
      const opener = document.getElementById('opener')!;
      opener.focus();
      let pressed = false;
      const seen = new MutationObserver(() => {
        if (pressed || !document.querySelector('.modal')) return;
        pressed = true;
        fireEvent.keyDown(window, { key: 'Escape' });
      });
      seen.observe(document.body, { childList: true, subtree: true });
      setTimeout(show, 0);
      await waitFor(() => expect(pressed).toBe(true));
      seen.disconnect();
      await waitFor(() => expect(closed).toHaveBeenCalledTimes(1));
      await waitFor(() => expect(document.activeElement).toBe(opener));
    } finally {
      env.IS_REACT_ACT_ENVIRONMENT = before;
    }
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
