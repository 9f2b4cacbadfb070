import { useEffect, useLayoutEffect, useState } from 'react';

// Items drawn at first, and added each time the end of what is drawn comes near the view.
export const firstBatch = 36;
export const nextBatch = 36;
// How far below the view the end of the drawn items is noticed: far enough that a user scrolling
// down (or moving focus with Tab) meets cards that are already there.
const nearMargin = '800px';

// The element that scrolls `el` (the content area in the shell), or null for the window itself.
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (/(auto|scroll)/.test(s.overflowY + ' ' + s.overflow)) return p;
  }
  return null;
}

export type NearView = {
  // How many of the items to draw (the first ones, in list order).
  shown: number;
  // Where the latest batch starts: its items enter in turn from there, not after the earlier ones.
  batchStart: number;
  // Goes on an element placed after the drawn items; it stands in for the rest (its height is
  // the rest's estimated height, so the scroll bar tells the list's length).
  endRef: (el: HTMLElement | null) => void;
  endHeight: number;
};

// A long list drawn only as far as the view reaches: every element a page draws costs memory in
// the web view on each visit, and hundreds of cards below the fold are never seen by most visits.
// `firstSelector` names the list's first element beside the end element (to measure what one item
// takes in height).
export function useNearView(total: number, firstSelector: string): NearView {
  const [drawn, setDrawn] = useState({ limit: firstBatch, batchStart: 0 });
  const [end, setEnd] = useState<HTMLElement | null>(null);
  const [endHeight, setEndHeight] = useState(0);
  const shown = Math.min(drawn.limit, total);

  useEffect(() => {
    if (!end || shown >= total || typeof IntersectionObserver !== 'function') return;
    // Observed anew after every batch: the first report tells whether the end is still near.
    const io = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        io.disconnect();
        setDrawn({ limit: shown + nextBatch, batchStart: shown });
      },
      { root: scrollerOf(end), rootMargin: `${nearMargin} 0px` }
    );
    io.observe(end);
    return () => io.disconnect();
  }, [end, shown, total]);

  useLayoutEffect(() => {
    if (!end) return;
    const first = end.parentElement?.querySelector(firstSelector);
    const rest = total - shown;
    let h = 0;
    if (first && shown > 0 && rest > 0) {
      const height = end.getBoundingClientRect().top - first.getBoundingClientRect().top;
      h = Math.max(0, Math.round((height / shown) * rest));
    }
    setEndHeight((old) => (Math.abs(old - h) > 1 ? h : old));
  });

  return { shown, batchStart: drawn.batchStart, endRef: setEnd, endHeight };
}
