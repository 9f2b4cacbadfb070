// The page's notifications. The notification area itself (sonner's Toaster) is placed by the
// shell; these only queue one notification each.
import { useEffect, type ReactNode, type RefObject } from 'react';
import { toast as sonner } from 'sonner';
import { describeError } from '../i18n/describeError';

// A part of a text between backquotes is a command the user is to run: drawn as code that can be
// selected and copied. A press on it starts a selection, not the notification's swipe away.
export function noticeBody(text: string): ReactNode {
  const parts = text.split(/`([^`]+)`/);
  if (parts.length === 1) return text;
  return parts.map((part, i) =>
    i % 2 === 1 ? (
      <code key={i} className="notice-command" onPointerDown={(e) => e.stopPropagation()}>
        {part}
      </code>
    ) : (
      part
    ),
  );
}

export const toast = {
  ok: (text: string) => sonner.success(noticeBody(text)),
  info: (text: string) => sonner.info(noticeBody(text)),
  warn: (text: string) => sonner.warning(noticeBody(text)),
  // Given a failure; shows the text `describeError` makes of it.
  err: (failure: unknown) => sonner.error(noticeBody(describeError(failure))),
  // A failure already put into words.
  errText: (text: string) => sonner.error(noticeBody(text)),
};

// While notifications show, the room they take at the window's foot is kept in the style variable
// `--notice-room` (0 px without any): a dialog stands above it, so no notification lies over the
// dialog's own buttons.
export function useNoticeRoom(area: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const host = area.current;
    if (!host) return;
    const root = document.documentElement;
    let frame = 0;
    let last = '';
    const measure = () => {
      const toaster = host.querySelector<HTMLElement>('[data-sonner-toaster]');
      const shown = toaster
        ? [...toaster.querySelectorAll<HTMLElement>('[data-sonner-toast]')].filter((t) => t.dataset.removed !== 'true' && t.dataset.visible !== 'false')
        : [];
      let room = 0;
      if (toaster && shown.length > 0) {
        const style = getComputedStyle(toaster);
        const gap = parseFloat(style.getPropertyValue('--gap')) || 14;
        const offset = parseFloat(style.getPropertyValue('--offset-bottom')) || 24;
        const height = (t: HTMLElement) => parseFloat(t.style.getPropertyValue('--initial-height')) || t.offsetHeight;
        // Spread out (under the pointer) each takes its own height; stacked, the front one's, with
        // the edges of those behind it.
        const spread = shown.some((t) => t.dataset.expanded === 'true');
        const front = shown.find((t) => t.dataset.front === 'true') ?? shown[0];
        room = offset + gap * (shown.length - 1) + (spread ? shown.reduce((sum, t) => sum + height(t), 0) : height(front));
        // A dialog keeps at least the upper part of the window whatever the notifications' length.
        room = Math.min(Math.ceil(room), Math.floor(window.innerHeight * 0.6));
      }
      const value = `${room}px`;
      if (value !== last) {
        last = value;
        root.style.setProperty('--notice-room', value);
      }
    };
    // Measured at once, and again once the window has drawn the change.
    const schedule = () => {
      measure();
      if (!frame)
        frame = requestAnimationFrame(() => {
          frame = 0;
          measure();
        });
    };
    const watch = new MutationObserver(schedule);
    watch.observe(host, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-removed', 'data-visible', 'data-mounted', 'data-expanded', 'data-front', 'style'] });
    window.addEventListener('resize', schedule);
    schedule();
    return () => {
      watch.disconnect();
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
      root.style.removeProperty('--notice-room');
    };
  }, [area]);
}
