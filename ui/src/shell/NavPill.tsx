import { useLayoutEffect, useRef } from 'react';
import { reducedMotionAsked } from './steppedMotion';

// Where the pill was last drawn (a box, never the element): the pill of the newly active item starts
// there and glides into place.
let lastBox: DOMRect | null = null;

const GLIDE = { duration: 340, easing: 'cubic-bezier(0.22, 1, 0.36, 1)' };

// The active sidebar item's background. It moves between items with a plain animation of its own
// element: a shared layout animation across the items kept every page shown meanwhile alive in the
// window's web process (its bookkeeping held them past their removal).
export function NavPill({ still }: { still: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const from = lastBox;
    const to = el.getBoundingClientRect();
    const reduced = reducedMotionAsked();
    if (from && !still && !reduced && to.width > 0 && to.height > 0 && typeof el.animate === 'function') {
      const dx = from.left - to.left;
      const dy = from.top - to.top;
      const sx = from.width / to.width;
      const sy = from.height / to.height;
      if (Math.abs(dx) > 0.5 || Math.abs(dy) > 0.5 || Math.abs(sx - 1) > 0.01 || Math.abs(sy - 1) > 0.01) {
        el.animate(
          [
            { transformOrigin: '0 0', transform: `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})` },
            { transformOrigin: '0 0', transform: 'none' },
          ],
          GLIDE,
        );
      }
    }
    // Read again as the pill goes: a glide cut short by the next click continues from where it got to.
    return () => {
      lastBox = el.getBoundingClientRect();
    };
  }, [still]);
  return <span ref={ref} className="nav-pill" />;
}
